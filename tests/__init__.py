"""Python tests of oxa_mcp_native: one package per submodule, module-level
tests at the top. Packages make every test module's name unique
(`tests.hd.test_kernels`) and let helpers be imported relatively."""
