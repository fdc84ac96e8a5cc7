/*
 * Fetches model files from a Hugging Face style endpoint into the on-disk cache layout of refs,
 * blobs and snapshots, and finds files already there. Api::from_env gathers the cache root,
 * endpoint, token and progress setting from the environment, and Api::get then works from those
 * alone. A get tries the snapshot folder first when the revision is a commit id, then asks the
 * server for commit and ETag, records the ref, downloads the blob if it is absent and finally
 * links the snapshot entry to it. That order means a snapshot link is made only once its blob is
 * in place. Failures surface as EmbedError of kind Hub.
 */
#include "hub.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "error.hpp"
#include "oxa/base/os.hpp"
#include "oxa/text/text.hpp"

namespace oxa::embed::hub {

namespace fs = std::filesystem;
using error::EmbedError;

namespace {

[[noreturn]] void fail(const std::string& m) { throw EmbedError::hub(m); }

// Every path reaches the system through here.
const char* os(const fs::path& p) {
  // c_str() would be cut at an embedded NUL, so the check comes first. The returned pointer
  // belongs to `p`, so it must not be kept after the path is gone.
  if (error::has_nul(p.native())) fail(std::string(error::kNulInPath));
  return p.c_str();
}

// Keeps unset (nullopt) apart from set but empty (""), which the callers treat differently. The
// value is copied because a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string trim_ascii(std::string s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(os(p), &st) == 0;  // follows links: a dangling one is absent
}

// lstat looks at the entry itself, so a dangling link counts as present here while path_exists
// reports it absent. Api::get needs both answers.
bool link_or_file_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(os(p), &st) == 0;
}

void make_dirs(const fs::path& p) {
  // Called only for its NUL check, since create_directories takes the path object directly. A
  // folder that already exists is no error.
  os(p);
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) fail("cannot create directory " + p.string() + ": " + ec.message());
}

// Writes `content` to `target` through a temporary file in the same folder.
void write_atomic(const fs::path& target, const std::string& content) {
  // A revision may contain slashes, so refs/pr/1 needs the folders above its last part before the
  // temporary file can be made beside the target.
  make_dirs(target.parent_path());
  oxa::base::FileReplacement into;
  into.target = os(target);
  into.temp_path = os((target.parent_path() / ".tmp-XXXXXX").string());
  into.temp = oxa::base::FileReplacement::Temp::Unique;
  const auto failed =
      oxa::base::replace_file(into, [&](int fd) { return oxa::base::write_all(fd, content.data(), content.size()); });
  // An empty result means the replacement went through. Otherwise it carries the step and the
  // errno value, and every case below throws.
  if (!failed) return;
  const std::string why = std::strerror(failed->err);
  switch (failed->step) {
    case oxa::base::ReplaceStep::Create:
      fail("cannot create a file in " + target.parent_path().string() + ": " + why);
    case oxa::base::ReplaceStep::Rename: fail("cannot rename into " + target.string() + ": " + why);
    default: fail("cannot write " + into.temp_path + ": " + why);
  }
}

// Points `link` at `target` (relative), replacing whatever was there.
void symlink_atomic(const std::string& target, const fs::path& link) {
  make_dirs(link.parent_path());
  // symlink() refuses an existing name, so the link is made under a temporary name and renamed
  // over the old one; a reader sees the old entry or the new one, with no gap. The pid separates
  // processes, and the attempt number steps past names already taken, up to 100 tries.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = (link.parent_path() / (".tmp-link-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(attempt))).string();
    if (::symlink(os(target), os(tmp)) != 0) {
      if (errno == EEXIST) continue;
      fail("cannot create link " + tmp + ": " + std::strerror(errno));
    }
    if (::rename(tmp.c_str(), os(link)) != 0) {
      // Saved first, because unlink may overwrite errno before the message is built.
      const int e = errno;
      ::unlink(tmp.c_str());
      fail("cannot rename link into " + link.string() + ": " + std::strerror(e));
    }
    return;
  }
  fail("cannot create link " + link.string());
}

// ------------------------------------------------------------------ HTTP

void curl_init_once() {
  // curl_global_init should run once before any handle is made; call_once also makes concurrent
  // first calls wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host) {
      out = Origin{oxa::text::ascii_lower(scheme), oxa::text::ascii_lower(host), port ? port : ""};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `location` resolved against `base`.
std::string resolve_url(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) fail("out of memory");
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (out.empty()) fail("invalid redirect location " + location);
  return out;
}

// Encodes everything outside the unreserved set, slashes included, so the revision refs/pr/1
// becomes refs%2Fpr%2F1 and stays one path segment. Bytes are read as unsigned so that values
// above 127 are valid for isalnum and index the hex table correctly.
std::string percent_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Owns one curl handle for a single request. If creation fails the constructor throws, so the
// destructor does not run on a null handle.
struct Easy {
  CURL* h;
  Easy() : h(curl_easy_init()) {
    if (!h) fail("cannot create an HTTP handle");
  }
  ~Easy() { curl_easy_cleanup(h); }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(data, size * n);
  // curl passes the headers of every response in a transfer, interim ones too. Clearing at each
  // status line leaves only those of the final response.
  if (line.rfind("HTTP/", 0) == 0) r->headers.clear();  // a new response begins
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    r->headers[oxa::text::ascii_lower(line.substr(0, colon))] = trim_ascii(line.substr(colon + 1));
  }
  return size * n;
}

// Where on_body writes. The descriptor is borrowed, not closed here, and `err` keeps the errno
// value so that request can tell a full disk from a network failure.
struct Sink {
  int fd = -1;
  bool write_failed = false;
  int err = 0;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t total = size * n;
  if (const int err = oxa::base::write_all(s->fd, data, total)) {
    s->write_failed = true;
    s->err = err;
    // Accepting fewer bytes than offered makes curl abort the transfer, which brings request to
    // its write_failed branch.
    return 0;
  }
  return total;
}

struct Progress {
  std::string label;
  std::chrono::steady_clock::time_point last{};
  bool shown = false;
};

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(user);
  const auto t = std::chrono::steady_clock::now();
  // Redraws at most every 200 ms, but the first call and the completed state are let through, so
  // the line can end at 100%.
  if (p->shown && t - p->last < std::chrono::milliseconds(200) && !(total > 0 && now == total))
    return 0;
  p->last = t;
  p->shown = true;
  const double mb = 1024.0 * 1024.0;
  // curl reports a total of 0 while the size is unknown, so the percentage is left out then, which
  // also avoids dividing by zero. With 1 of 4 MiB received the line reads 25% 1.0/4.0 MB.
  if (total > 0)
    std::fprintf(stderr, "\r%s: %3d%% %.1f/%.1f MB", p->label.c_str(),
                 static_cast<int>(100.0 * static_cast<double>(now) / static_cast<double>(total)),
                 static_cast<double>(now) / mb, static_cast<double>(total) / mb);
  else
    std::fprintf(stderr, "\r%s: %.1f MB", p->label.c_str(), static_cast<double>(now) / mb);
  std::fflush(stderr);
  return 0;
}

// Holds the endpoint's origin and the token for a series of requests. Each request opens its own
// handle and leaves redirects to the caller.
class Http {
 public:
  Http(std::string endpoint, std::optional<std::string> token)
      : origin_(origin_of(endpoint)), token_(std::move(token)) {}

  // One request without following redirects; the token goes only to the
  // endpoint's own origin (scheme, host and port).
  Response request(const std::string& url, bool head, Sink* sink, Progress* progress,
                   std::string* curl_error) const {
    Easy e;
    Response r;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    // Each hop comes back to the caller, so request runs again for the new URL and decides afresh
    // whether the token may go there.
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT, 10L);
    // Gives up after 60 seconds below 1 byte per second. There is no limit on total time, so a
    // large file on a slow line can still finish.
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(e.h, CURLOPT_USERAGENT, "oxa_mcp_native-hub/1");
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &r);
    struct curl_slist* hdrs = nullptr;
    // The body must arrive uncompressed, because Api::get compares the announced size with the
    // bytes on disk.
    hdrs = curl_slist_append(hdrs, "Accept-Encoding: identity");
    const auto o = origin_of(url);
    if (token_ && origin_ && o && *o == *origin_)
      hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + *token_).c_str());
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, hdrs);
    if (head) {
      curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
      // on_body dereferences the sink without a check, so a request that is not HEAD needs a
      // non-null one.
      curl_easy_setopt(e.h, CURLOPT_WRITEDATA, sink);
      if (progress) {
        curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, progress);
      }
    }
    const CURLcode rc = curl_easy_perform(e.h);
    // Freed before the result is examined, since the write failure below throws.
    curl_slist_free_all(hdrs);
    // Only transport failures land here: a local write error throws, anything else fills
    // `curl_error` and leaves the status at 0. An HTTP error such as 404 is a normal return for
    // the caller to judge.
    if (rc != CURLE_OK) {
      if (sink && sink->write_failed)
        fail(std::string("cannot write the download: ") + std::strerror(sink->err));
      *curl_error = std::string(curl_easy_strerror(rc)) + (errbuf[0] ? std::string(": ") + errbuf : "");
      return r;
    }
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

 private:
  std::optional<Origin> origin_;
  std::optional<std::string> token_;
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

[[noreturn]] void http_fail(long status, const std::string& url) {
  std::string what = "HTTP status " + std::to_string(status) + " for " + url;
  if (status == 401 || status == 403) what += " (the repository is gated or private, or the token is invalid)";
  if (status == 404) what += " (no such repository, revision or file)";
  fail(what);
}

// An ETag as the cache names blobs by it: without W/ and quotes, and only
// characters that cannot escape the blobs folder.
std::optional<std::string> clean_etag(std::string e) {
  // W/"abc" and "abc" both become abc. An empty tag, one over 128 characters, one containing two
  // dots in a row or one with a character such as a slash gives nullopt.
  if (e.rfind("W/", 0) == 0) e = e.substr(2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  if (e.empty() || e.size() > 128 || e.find("..") != std::string::npos) return std::nullopt;
  for (unsigned char c : e)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return std::nullopt;
  return e;
}

}  // namespace

// ------------------------------------------------------------- the cache

std::optional<std::string> hf_home() {
  // HF_HOME wins and is taken as it stands, while an empty XDG_CACHE_HOME or HOME counts as unset.
  // The password database is the last resort for processes started without HOME.
  if (auto h = env("HF_HOME")) return *h;
  if (auto x = env("XDG_CACHE_HOME"); x && !x->empty()) return (fs::path(*x) / "huggingface").string();
  std::string home;
  if (auto h = env("HOME"); h && !h->empty()) {
    home = *h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return (fs::path(home) / ".cache" / "huggingface").string();
}

std::optional<std::string> cache_root() {
  auto h = hf_home();
  if (!h) return std::nullopt;
  return (fs::path(*h) / "hub").string();
}

// BAAI/bge-small-en-v1.5 becomes models--BAAI--bge-small-en-v1.5, a single folder level.
std::string repo_folder_name(std::string_view model_id) {
  std::string out = "models--";
  for (char c : model_id) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

// Exactly 40 lower-case hex digits. Anything else, upper-case hex included, is treated as a branch
// or tag name and goes through refs.
bool is_commit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The revision becomes a path below refs, so slashes are allowed but each part must be a real
// name: refs/pr/1 passes, while /a, a/, a//b and a/../b are refused.
bool is_safe_revision(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.find('\0') != std::string_view::npos || s.find('\\') != std::string_view::npos) return false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = s.find('/', pos);
    const std::string_view comp = s.substr(pos, slash == std::string_view::npos ? s.npos : slash - pos);
    if (comp.empty() || comp == "." || comp == "..") return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

bool is_valid_repo_id(std::string_view s) {
  if (s.empty() || s.size() > 96) return false;
  // With double dashes banned here and a dash barred from either end of a part below, the "--"
  // that repo_folder_name puts in for the slash is unambiguous, and two valid ids cannot share a
  // folder.
  if (s.find("--") != s.npos || s.find("..") != s.npos) return false;
  int slashes = 0;
  std::size_t comp_start = 0;
  // Runs one step past the last character so that the end of the string closes the final part just
  // as a slash does. For a/b, the parts are checked at i = 1 and i = 3.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      if (i < s.size() && ++slashes > 1) return false;
      const std::string_view comp = s.substr(comp_start, i - comp_start);
      if (comp.empty()) return false;
      for (char edge : {comp.front(), comp.back()})
        if (edge == '-' || edge == '.') return false;
      comp_start = i + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// Answers from disk alone and returns nullopt for a miss of any sort. The NUL checks come first
// because os() would throw on such a path, and a lookup is meant to miss quietly.
std::optional<std::string> cache_lookup(const std::string& root, std::string_view model_id,
                                        std::string_view revision, std::string_view file_name) {
  if (!is_safe_revision(revision) || error::has_nul(model_id) || error::has_nul(root) ||
      error::has_nul(file_name))
    return std::nullopt;
  const fs::path repo = fs::path(root) / repo_folder_name(model_id);
  std::string commit(revision);
  if (!is_commit(revision)) {
    // For a name such as main, the file under refs holds the commit id that Api::get last
    // recorded. Text that is not a commit id is a miss, so it does not become part of a path.
    std::ifstream ref(os(repo / "refs" / std::string(revision)));
    if (!ref) return std::nullopt;
    std::stringstream ss;
    ss << ref.rdbuf();
    commit = trim_ascii(ss.str());
    if (!is_commit(commit)) return std::nullopt;
  }
  const fs::path p = repo / "snapshots" / commit / std::string(file_name);
  // The check follows the snapshot link, so an entry whose blob has been deleted is a miss too.
  if (!path_exists(p)) return std::nullopt;
  return p.string();
}

// --------------------------------------------------------------- the client

Api Api::from_env() {
  Api api;
  const auto home = hf_home();
  if (!home) fail("cannot determine the cache directory: neither HF_HOME nor a home directory is set");
  api.root_ = (fs::path(*home) / "hub").string();
  // The default applies only when the variable is unset. Trailing slashes are dropped because get
  // joins the parts with its own.
  api.endpoint_ = env("HF_ENDPOINT").value_or("https://huggingface.co");
  while (!api.endpoint_.empty() && api.endpoint_.back() == '/') api.endpoint_.pop_back();
  if (!origin_of(api.endpoint_)) fail("invalid HF_ENDPOINT " + api.endpoint_);
  // A missing token file is not an error, and a token that fails the check below is dropped; in
  // both cases requests go out without authorization.
  std::ifstream tf(os(fs::path(*home) / "token"));
  if (tf) {
    std::stringstream ss;
    ss << tf.rdbuf();
    std::string t = trim_ascii(ss.str());
    // A token with a line break or control character would inject headers.
    bool clean = !t.empty();
    for (unsigned char c : t)
      if (c < 0x20 || c == 0x7f) clean = false;
    if (clean) api.token_ = t;
  }
  if (auto v = env("HF_HUB_DISABLE_PROGRESS_BARS")) {
    const std::string s = oxa::text::ascii_lower(*v);
    if (s == "1" || s == "true" || s == "yes" || s == "on") api.progress_ = false;
  }
  return api;
}

std::string Api::get(const std::string& model_id, const std::string& revision,
                     const std::string& file_name) const {
  // Both values end up in cache paths and in the URL, so they are checked before either is built.
  if (!is_valid_repo_id(model_id)) fail("invalid repository id \"" + model_id + "\"");
  if (!is_safe_revision(revision)) fail("invalid revision \"" + revision + "\"");
  // Before any request, so that nothing is written for a name the cache
  // could not hold.
  if (error::has_nul(root_) || error::has_nul(file_name)) fail(std::string(error::kNulInPath));
  const fs::path repo = fs::path(root_) / repo_folder_name(model_id);
  // A commit id names fixed content, so a cached file is returned without a request. A branch or
  // tag may have moved, so the server is asked even when a copy exists.
  if (is_commit(revision)) {
    const fs::path p = repo / "snapshots" / revision / file_name;
    if (path_exists(p)) return p.string();
  }
  curl_init_once();
  Http http(endpoint_, token_);
  const std::string url =
      endpoint_ + "/" + model_id + "/resolve/" + percent_encode(revision) + "/" + file_name;

  // Metadata: follow redirects within the endpoint (renamed repositories);
  // a redirect elsewhere (a storage host) is where the content lives.
  std::string where = url;
  // `where` is the URL being asked for metadata and `download_url` the one the content will be
  // fetched from. They part when a redirect leaves the endpoint.
  std::string download_url = url;
  Response meta;
  for (int hops = 0;; ++hops) {
    std::string cerr;
    meta = http.request(where, true, nullptr, nullptr, &cerr);
    if (!cerr.empty()) {
      // No connection: answer from the cache when it can.
      if (auto p = cache_lookup(root_, model_id, revision, file_name)) return *p;
      fail("request failed for " + where + ": " + cerr);
    }
    if (is_redirect(meta.status) && !meta.header("location").empty()) {
      const std::string next = resolve_url(where, meta.header("location"));
      // Up to five redirects within the endpoint's origin are followed; the next one, or one to
      // another origin, ends the loop. `meta` then stays the redirect response itself, whose
      // commit, ETag and size headers are read below.
      if (origin_of(next) == origin_of(endpoint_) && hops < 5) {
        where = next;
        download_url = next;
        continue;
      }
      download_url = next;
      break;
    }
    if (meta.status >= 400 || meta.status < 200) http_fail(meta.status, where);
    break;
  }
  const std::string commit = meta.header("x-repo-commit");
  // The commit comes from the server and names a folder under snapshots, so its form is checked
  // before use.
  if (!is_commit(commit)) fail("the server sent no valid commit id for " + url);
  // The linked ETag describes the content behind a redirect, so it is preferred; the plain one
  // serves files the endpoint delivers itself.
  std::string raw_etag = meta.header("x-linked-etag");
  if (raw_etag.empty()) raw_etag = meta.header("etag");
  const auto etag = clean_etag(raw_etag);
  if (!etag) fail("the server sent no usable ETag for " + url);

  // Lets cache_lookup resolve the branch or tag later without a connection. A commit id needs no
  // ref.
  if (revision != commit) write_atomic(repo / "refs" / revision, commit);
  const fs::path pointer = repo / "snapshots" / commit / file_name;
  if (path_exists(pointer)) return pointer.string();

  // Blobs are named by ETag and shared by all snapshots of the repository, so a file unchanged
  // between two commits is downloaded once and only linked again.
  const fs::path blob = repo / "blobs" / *etag;
  if (!path_exists(blob)) {
    make_dirs(blob.parent_path());
    oxa::base::FileReplacement into;
    into.target = os(blob);
    into.temp_path = os((blob.parent_path() / (*etag + ".XXXXXX.incomplete")).string());
    into.temp = oxa::base::FileReplacement::Temp::Unique;
    // Tells the replacement that 11 characters follow the XXXXXX it must fill in. The name lies in
    // the blobs folder, so the final rename stays on one file system.
    into.unique_suffix = std::strlen(".incomplete");
    into.durable = true;
    const auto failed = oxa::base::replace_file(into, [&](int fd) {
      Sink sink{fd};
      Progress progress{file_name};
      std::string target = download_url;
      Response r;
      for (int hops = 0;; ++hops) {
        // A redirect response may have a body, which on_body has written to the file by now, so
        // each hop starts from empty. Both calls are needed: truncating does not move the write
        // position, and a later write would leave a hole of zeros.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
          fail(std::string("cannot reset the download: ") + std::strerror(errno));
        std::string cerr;
        r = http.request(target, false, &sink, progress_ ? &progress : nullptr, &cerr);
        // Unlike the metadata request, a failure here has no cache to fall back on, since the file
        // was just found to be absent.
        if (!cerr.empty()) fail("download failed for " + target + ": " + cerr);
        if (is_redirect(r.status) && !r.header("location").empty() && hops < 10) {
          target = resolve_url(target, r.header("location"));
          continue;
        }
        break;
      }
      if (progress.shown) std::fprintf(stderr, "\n");
      // Must come before the success return, because the body of an error page is in the file too.
      // A redirect still pending after ten hops also ends here.
      if (r.status < 200 || r.status >= 300) http_fail(r.status, target);
      std::string expected = meta.header("x-linked-size");
      // When the metadata answer was a redirect, its content-length measures the redirect's own
      // body, so it is used only for a direct answer. With no size announced, the check is
      // skipped.
      if (expected.empty() && !is_redirect(meta.status)) expected = meta.header("content-length");
      struct stat st {};
      if (::fstat(fd, &st) != 0) fail(std::string("cannot stat the download: ") + std::strerror(errno));
      if (!expected.empty() && std::to_string(st.st_size) != expected)
        fail("incomplete download of " + file_name + ": " + std::to_string(st.st_size) + " of " +
             expected + " bytes");
      // Zero reports success to replace_file, in the same way as write_all's result does in
      // write_atomic.
      return 0;
    });
    if (failed) {
      const std::string why = std::strerror(failed->err);
      switch (failed->step) {
        case oxa::base::ReplaceStep::Create:
          fail("cannot create a file in " + blob.parent_path().string() + ": " + why);
        case oxa::base::ReplaceStep::Rename: fail("cannot move the download into " + blob.string() + ": " + why);
        case oxa::base::ReplaceStep::Write: fail("cannot write " + into.temp_path + ": " + why);
        default: fail("cannot sync the download: " + why);
      }
    }
  }
  if (link_or_file_exists(pointer)) ::unlink(os(pointer));  // a dangling link
  // The link sits in snapshots/<commit>, two levels below the repository folder, and each slash in
  // the file name adds one more: onnx/model.onnx gives ../../../blobs/<etag>. Being relative, the
  // links still work after the whole cache is moved.
  std::string rel = "../../blobs/" + *etag;
  for (char c : file_name)
    if (c == '/') rel = "../" + rel;
  symlink_atomic(rel, pointer);
  return pointer.string();
}

}  // namespace oxa::embed::hub
