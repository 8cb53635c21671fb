// Names each case of a table-driven GoogleTest suite after its row's `name`.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace mud::testing {

struct CaseName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

}  // namespace mud::testing
