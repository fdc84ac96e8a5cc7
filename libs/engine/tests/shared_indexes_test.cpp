// Sharing built indexes between connections of one process.
#include <gtest/gtest.h>
