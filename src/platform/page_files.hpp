// The page's files as both front doors serve them: the window through its own address scheme,
// tavro-serve over HTTP. One table of the types files are sent as, and one rule for which file
// an address names: only a regular file inside the page's folder, whatever "..", links or
// percent-encodings say; anything else is not found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.hpp"

namespace tavro {

// The Content-Type a file of the page is sent as, from its extension ("text/javascript;
// charset=utf-8" for a module); application/octet-stream for an unknown one.
std::string page_content_type(const std::filesystem::path& file);

// The path of `target` ("/js/shell/app.js?x#y": a request's path with its query and fragment, if
// any) with the query and fragment dropped and percent-escapes decoded; nothing when an escape is
// broken or the path does not start with "/".
std::optional<std::string> decoded_path(std::string_view target);

// The query parameter `name` of `target`, percent-decoded ('+' is a blank); nothing when the
// target has no such parameter.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// The file inside `folder` that the decoded `path` names ("/" names index.html), when it is a
// regular file there.
std::optional<std::filesystem::path> page_file(const std::filesystem::path& folder,
                                               std::string_view path);

// GET of `target` among the page's files: 200 with the file's bytes and type, never cached (the
// page changes under a running program during development), or 404 "not found".
ServerResponse page_file_response(const std::filesystem::path& folder, std::string_view target);

}  // namespace tavro
