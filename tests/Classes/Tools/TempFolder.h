#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class TTempFolder {
public:
  TTempFolder()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ordalink-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    fPath = pattern;
  }
  ~TTempFolder()
  {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return fPath; }
  // The folder as text with a trailing "/".
  std::string Text() const { return fPath.string() + "/"; }

private:
  std::filesystem::path fPath;
};
