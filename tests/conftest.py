import sys

from .support import HOSTPKG

# The module imports oxa_mcp.errors (the host package) at import time; the
# repository's stand-in provides it.
if str(HOSTPKG) not in sys.path:
    sys.path.insert(0, str(HOSTPKG))
