// Precompiled into every test program (cmake/BuildCost.cmake): the common headers and the test
// framework, which every test source reads.
#pragma once

#include "td_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
