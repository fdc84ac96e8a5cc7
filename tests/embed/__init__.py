"""Tests of oxa_mcp_native.embed."""
