#pragma once
// Data files of the mcp tests, read from the source tree.

#include <fstream>
#include <sstream>
#include <string>

namespace cw::mcp::testing {

inline std::string source_path(const std::string& relative) {
    return std::string(CW_SOURCE_DIR) + "/tests/mcp/" + relative;
}

inline std::string read_file(const std::string& relative) {
    std::ifstream in(source_path(relative), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace cw::mcp::testing
