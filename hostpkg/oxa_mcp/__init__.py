"""Stand-in for the host service package, for this repository's tests and tour.

The real service ships its own `oxa_mcp`; this directory is never installed,
so it cannot shadow it. Put `hostpkg/` on sys.path to use it.
"""
