// Build tool: turns the built web client folder into a C++ source that defines the
// embedded file tree. Usage: tavrin_embedgen <dist folder> <output .cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tavrin_embedgen <dist folder> <output .cpp>\n";
    return 2;
  }
  fs::path root = argv[1];
  if (!fs::is_directory(root)) {
    std::cerr << "tavrin_embedgen: " << root << " is not a folder (build the web client first)\n";
    return 1;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string name = fs::relative(entry.path(), root).generic_string();
    if (name.empty() || name[0] == '.') continue;  // build stamps and the like
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  std::string out =
      "// Generated from the built web client; do not edit.\n"
      "#include \"embedded/embedded.h\"\n\nnamespace tavrin::embedded {\nnamespace {\n\n";
  std::string table;
  int index = 0;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out += "alignas(16) const unsigned char file" + std::to_string(index) + "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i % 24 == 0) out += "\n";
      out += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
    }
    out += "0};\n\n";
    std::string name = fs::relative(path, root).generic_string();
    table += "      {\"" + name + "\", std::string_view(reinterpret_cast<const char*>(file" +
             std::to_string(index) + "), " + std::to_string(bytes.size()) + ")},\n";
    ++index;
  }
  out += "}  // namespace\n\nResult<const FS*> DistFS() {\n  static const FS tree{{\n" + table +
         "  }};\n  return &tree;\n}\n\n}  // namespace tavrin::embedded\n";

  std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file) {
      std::cerr << "tavrin_embedgen: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, argv[2]);
  return 0;
}
