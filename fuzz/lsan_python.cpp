// Linked into every fuzz target that embeds the interpreter: the interpreter
// is started once and never finalised, so what it holds at exit is no leak of
// ours. Only allocations made by libpython itself are suppressed; objects the
// module leaks by reference count are the business of `make refcount`.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
