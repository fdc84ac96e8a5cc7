"""Tests of oxa_mcp_native.store."""
