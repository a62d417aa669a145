// What activation would write for a provider being entered, before anything is saved:
// the record built from the form and the files its app's writer would produce, with the
// key masked. Nothing is written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "workbench/providers/provider_records.h"
#include "workbench/providers/provider_writer.h"

namespace quillmoth::workbench::providers {

// The record a preview hands the writer: the id or "preview", the name trimmed or
// "新供应商", the base URL trimmed without trailing "/", the input's key when it has more
// than white space, else `stored_key`, and the app's default protocol and auth mode where
// the input has none. Nothing is validated.
ProviderRecord preview_record(const ProviderInput& input, const std::string& stored_key);

// The files the app's writer would produce for `input`, in the writer's order. A saved
// provider named by `input.id` lends its stored key when the form left the key blank;
// a store that cannot be opened or read lends none. "工具 {} 暂不支持写入预览。" for an app
// without a writer. A key the writer left in the clear is masked here all the same.
Result<std::vector<ProviderWritePreview>> preview_provider_write(const ProviderInput& input,
                                                                 const std::filesystem::path& home,
                                                                 const ProviderWriters& writers,
                                                                 const std::function<std::string(const std::string&)>& stored_key);

}  // namespace quillmoth::workbench::providers
