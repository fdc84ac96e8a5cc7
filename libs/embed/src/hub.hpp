// Our model-hub client: the standard local cache layout (refs, blobs,
// snapshots under <HF_HOME>/hub), lookups in it, and downloads over HTTPS
// from HF_ENDPOINT with the token of <HF_HOME>/token. Every name that comes
// from outside (model id, revision, the commit and ETag a server returns) is
// checked before it becomes part of a path or a URL. Failures are
// EmbedError::Hub.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oxa::embed::hub {

// <HF_HOME> (default: $XDG_CACHE_HOME/huggingface, else ~/.cache/huggingface);
// nothing when no home directory can be found.
std::optional<std::string> hf_home();
// The cache root: <HF_HOME>/hub.
std::optional<std::string> cache_root();

// "models--" followed by the model id with every "/" replaced by "--".
std::string repo_folder_name(std::string_view model_id);

// A commit id: exactly 40 lower-case hexadecimal digits.
bool is_commit(std::string_view s);
// A revision usable in the cache: not empty, no NUL or backslash, and no
// empty, "." or ".." component between slashes (so no leading "/").
bool is_safe_revision(std::string_view s);
// A repository id the hub accepts: "name" or "owner/name" of letters,
// digits, "-", "_" and ".", without "--" or "..", at most 96 characters.
bool is_valid_repo_id(std::string_view s);

// The cache's own lookup: a branch or tag resolves through refs/<revision>.
std::optional<std::string> cache_lookup(const std::string& root, std::string_view model_id,
                                        std::string_view revision, std::string_view file_name);

// A client configured from the environment. Contract: holds only copies of
// its settings; get may be called from several threads and processes at
// once, which share the cache without a lock (every write is a rename).
class Api {
 public:
  static Api from_env();  // throws EmbedError::Hub

  // The local path of the file, from the cache when there, else downloaded
  // into it. Throws EmbedError::Hub.
  std::string get(const std::string& model_id, const std::string& revision,
                  const std::string& file_name) const;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& root() const { return root_; }

 private:
  std::string endpoint_;
  std::string root_;
  std::optional<std::string> token_;
  bool progress_ = true;
};

}  // namespace oxa::embed::hub
