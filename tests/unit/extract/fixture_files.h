// Reading the build's fixture files: raw bytes, and the packer's build values
// ("name=0xHEX" lines, "#" comments).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::map<std::string, uint64_t> read_values(const std::string& path) {
  std::map<std::string, uint64_t> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 16);
  }
  return values;
}
