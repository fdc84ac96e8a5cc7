"""Tests of oxa_mcp_native.engine."""
