# PLACEHOLDER, not numpy. Python 2.7 has no numpy on the development machines,
# so the test runner puts this empty package on sys.path when no real numpy is
# importable: the module under test imports `numpy` while loading and cannot
# load without it. Nothing of numpy is implemented here; every numpy-backed
# test detects this placeholder and skips.
__kuvo_placeholder__ = True
