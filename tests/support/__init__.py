"""Test support: import it as `helpers` (tests/support/helpers.py) with tests/support on sys.path."""
