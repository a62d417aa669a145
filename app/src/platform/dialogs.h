// The file choosers: asked on the main thread, answered later on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  std::optional<std::string> parent_window;  // label
};

struct SaveDialogOptions {
  std::string title;
  std::string file_name;                   // suggested name
  std::optional<std::string> folder;       // where the chooser starts
  std::vector<FileFilter> filters;
  std::optional<std::string> parent_window;  // label
};

// A chosen list of paths; empty when the user cancelled.
using DialogResult = std::function<void(Result<std::vector<std::string>>)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  virtual void open_file_dialog(const OpenDialogOptions& options, DialogResult done) = 0;
  // Asks where to save a file: one path (an existing file only after the user agreed to
  // replace it), or none when the user cancelled. Nothing is written.
  virtual void save_file_dialog(const SaveDialogOptions& options, DialogResult done) = 0;
};

}  // namespace quillmoth::platform
