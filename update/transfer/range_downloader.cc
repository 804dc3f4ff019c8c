#include "transfer/range_downloader.h"

#include <sys/select.h>

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "platform/debug_output.h"
#include "platform/file_copy.h"
#include "platform/module.h"
#include "platform/window_message.h"
#include "transfer/build_settings.h"

namespace {

constexpr std::size_t kTraceBuffer = 4096;
// Bytes libcurl hands over per chunk at most: fewer, larger chunks mean fewer calls and progress
// messages for the same data.
constexpr long kReceiveBuffer = 256 * 1024;
// stdio buffer of the part files, so that chunks reach the disk in few system calls. (With a null
// buffer the C library would ignore the size and use its small default.)
constexpr std::size_t kStreamBuffer = 256 * 1024;

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
  char buffer[kTraceBuffer];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  platform::DebugOutput(buffer);
}

// The program's folder with its trailing separator, as the updater's GetAppDir gives it.
const std::string& ProgramFolder() {
  static const std::string folder = [] {
    std::string path = platform::ExecutablePath();
    auto slash = path.rfind(platform::kPathSeparator);
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  }();
  return folder;
}

bool StartsWithNoCase(const char* text, std::size_t length, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  return length >= n && strncasecmp(text, prefix, n) == 0;
}

}  // namespace

// User data of one transfer's callbacks.
struct range_downloader::download_part {
  std::FILE* stream;
  range_downloader* downloader;
  int index;
  // The range asked for; first < 0 for a plain transfer of the whole file.
  byte_range range;
  // Status of the response whose headers are being read.
  long status = 0;
  std::string content_range;
};

range_downloader::range_downloader(std::string url, std::string probe_url,
                                   std::string destination,
                                   platform::WindowHandle progress_window, download_owner owner,
                                   std::uint32_t part_count)
    : url_(std::move(url)),
      probe_url_(std::move(probe_url)),
      destination_(std::move(destination)),
      part_count_(part_count),
      progress_window_(progress_window),
      owner_(owner) {}

range_downloader::~range_downloader() {
  release();
  for (std::FILE* stream : part_files_) {
    if (stream != nullptr) std::fclose(stream);
  }
  part_files_.clear();
}

std::uint64_t range_downloader::received() const {
  cs_guard guard(lock_);
  return received_;
}

bool range_downloader::is_cancelled() const {
  return owner_.cancelled != nullptr && owner_.cancelled->load(std::memory_order_relaxed) != 0;
}

std::string range_downloader::file_name_of(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string range_downloader::part_path(const std::string& destination, int index) {
  // Built without a length limit: a long program folder must still give the right path.
  return ProgramFolder() + file_name_of(destination) + "-" + std::to_string(index);
}

std::vector<range_downloader::byte_range> range_downloader::split_ranges(
    std::int64_t total_size, std::uint32_t part_count) {
  std::vector<byte_range> ranges;
  if (part_count == 0 || total_size < 1 || static_cast<std::uint64_t>(total_size) < part_count) {
    return ranges;
  }
  std::int64_t size = total_size / part_count;
  for (std::uint32_t i = 0; i < part_count; ++i) {
    std::int64_t first = std::int64_t(i) * size;
    std::int64_t last = (i + 1 == part_count) ? total_size - 1 : first + size - 1;
    ranges.push_back({first, last});
  }
  return ranges;
}

bool range_downloader::run() {
  used_plain_transfer_ = false;
  ranges_refused_ = false;
  if (!check_file_name_validate()) return false;
  transfer_loop(prepare_download());
  release();
  if (ranges_refused_ && !is_cancelled()) restart_as_plain_transfer();
  merge_parts();
  return true;
}

bool range_downloader::check_file_name_validate() {
  std::FILE* file = std::fopen(destination_.c_str(), "wb+");
  if (file == nullptr) {
    Trace("[TamsicUpdate] check_file_name_validate :%s invalidate \n", destination_.c_str());
    return false;
  }
  std::fclose(file);
  return true;
}

void range_downloader::apply_tls_options(void* handle) const {
  CURL* curl = static_cast<CURL*>(handle);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* bundle = ca_bundle_.empty() ? default_ca_bundle() : ca_bundle_.c_str();
  if (bundle != nullptr && bundle[0] != '\0') curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
}

std::int64_t range_downloader::probe_length(const std::string& probe_url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  curl_easy_setopt(curl, CURLOPT_URL, probe_url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // The body-less GET leaves a redirect answer's body unread on its connection: the next hop
  // must not reuse that connection, or it reads the left-over body as its answer.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  apply_tls_options(curl);
  std::int64_t length = 0;
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_off_t reported = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reported) == CURLE_OK) {
      length = static_cast<std::int64_t>(reported);  // -1 when the server sent no length
    }
  }
  curl_easy_cleanup(curl);
  return length;
}

int range_downloader::prepare_download() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return 0;
  multi_ = multi;
  std::int64_t length = probe_length(probe_url_);
  total_size_ = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  std::vector<byte_range> ranges = split_ranges(length, part_count_);
  if (ranges.empty()) {
    // No usable length: ranges computed from it would be nonsense, so fetch the file whole.
    Trace("[TamsicUpdate] prepare_download length %" PRId64 " over %u parts: one plain transfer \n",
          length, part_count_);
    used_plain_transfer_ = true;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      Trace("prepare_download curl_easy_init failed \n");
      return 0;
    }
    setup_part(curl, 0, nullptr);
    curl_multi_add_handle(multi, curl);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      CURL* curl = curl_easy_init();
      if (curl == nullptr) {
        Trace("prepare_download curl_easy_init failed \n");
        return 0;
      }
      setup_part(curl, static_cast<int>(i), &ranges[i]);
      curl_multi_add_handle(multi, curl);
    }
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  int running = 0;
  curl_multi_perform(multi, &running);  // starts the transfers
  return running;
}

void range_downloader::setup_part(void* handle, int index, const byte_range* range) {
  CURL* curl = static_cast<CURL*>(handle);
  std::string path = part_path(destination_, index);
  part_paths_.push_back(path);
  // The handle joins the transfers either way, so that release() frees it.
  transfers_.push_back(curl);
  std::FILE* stream = std::fopen(path.c_str(), "wb+");
  if (stream == nullptr) return;  // left unconfigured: its transfer fails at once
  stream_buffers_.push_back(std::make_unique<char[]>(kStreamBuffer));
  std::setvbuf(stream, stream_buffers_.back().get(), _IOFBF, kStreamBuffer);
  auto* part = new download_part{stream, this, index, {-1, -1}, 0, std::string()};
  parts_.push_back(part);
  if (range != nullptr) {
    part->range = *range;
    char text[64];
    std::snprintf(text, sizeof(text), "%" PRId64 "-%" PRId64, range->first, range->last);
    curl_easy_setopt(curl, CURLOPT_RANGE, text);  // libcurl keeps its own copy
  }
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, part);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &range_downloader::write_part);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, part);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &range_downloader::read_header);
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2_0));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  apply_tls_options(curl);
  curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  part_files_.push_back(stream);
}

std::size_t range_downloader::read_header(char* data, std::size_t size, std::size_t count,
                                          void* user) {
  auto* part = static_cast<download_part*>(user);
  std::size_t length = size * count;
  if (StartsWithNoCase(data, length, "HTTP/")) {
    // A new response begins (an interim 1xx answer may come before the final one).
    const char* space = static_cast<const char*>(std::memchr(data, ' ', length));
    part->status = space != nullptr ? std::strtol(space + 1, nullptr, 10) : 0;
    part->content_range.clear();
  } else if (StartsWithNoCase(data, length, "Content-Range:")) {
    std::string value(data + 14, length - 14);
    std::size_t begin = value.find_first_not_of(" \t");
    std::size_t end = value.find_last_not_of(" \t\r\n");
    part->content_range = begin == std::string::npos ? "" : value.substr(begin, end - begin + 1);
  } else if (length <= 2 && part->status >= 200 && part->range.first >= 0) {
    // End of the final response's headers: the answer must be the range that was asked for.
    bool refused = part->status == 200;
    if (part->status == 206) {
      char expected[96];
      std::snprintf(expected, sizeof(expected), "bytes %" PRId64 "-%" PRId64 "/",
                    part->range.first, part->range.last);
      refused = part->content_range.compare(0, std::strlen(expected), expected) != 0;
    }
    if (refused) {
      Trace("[TamsicUpdate] range %d answered with status %ld, Content-Range \"%s\" \n",
            part->index, part->status, part->content_range.c_str());
      part->downloader->ranges_refused_ = true;
      return 0;  // aborts this transfer before any of its body is written
    }
  }
  return length;
}

std::size_t range_downloader::write_part(char* data, std::size_t size, std::size_t count,
                                         void* user) {
  auto* part = static_cast<download_part*>(user);
  range_downloader* self = part->downloader;
  if (self->is_cancelled()) return 0;
  // Once one range was refused, the others' data is of no use either.
  if (part->range.first >= 0 && self->ranges_refused_) return 0;
  std::size_t written = std::fwrite(data, size, count, part->stream);
  cs_guard guard(self->lock_);
  self->received_ += written;
  const auto* pending = self->owner_.stop_confirm_pending;
  if (pending == nullptr || pending->load(std::memory_order_relaxed) == 0) {
    platform::PostWindowMessage(self->progress_window_, kDownloadProgressMessage,
                                static_cast<std::uintptr_t>(self->total_size_ & 0xffffffffu),
                                static_cast<std::intptr_t>(self->received_ & 0xffffffffu));
  }
  return written;
}

void range_downloader::transfer_loop(int running) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  do {
    // A stalled transfer delivers no chunk that could see the cancellation, so the loop checks
    // it on every turn as well.
    if (is_cancelled()) break;
    long wish = -1;
    timeval wait{1, 0};
    if (multi != nullptr) curl_multi_timeout(multi, &wish);
    if (wish >= 0) {
      if (wish / 1000 > 1) {
        wait = {1, 0};
      } else {
        wait.tv_sec = wish / 1000;
        wait.tv_usec = (wish % 1000) * 1000;
      }
    }
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    int max_fd = -1;
    CURLMcode code = multi == nullptr
                         ? CURLM_BAD_HANDLE
                         : curl_multi_fdset(multi, &read_set, &write_set, &error_set, &max_fd);
    if (code != CURLM_OK) {
      std::fprintf(stderr, "curl_multi_fdset() failed, code %d.\n", static_cast<int>(code));
      break;
    }
    int ready = 0;
    if (max_fd == -1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (max_fd >= FD_SETSIZE) {
      // select cannot watch descriptors this high; libcurl's own poll can.
      int ignored = 0;
      curl_multi_wait(multi, nullptr, 0,
                      static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000), &ignored);
    } else {
      ready = select(max_fd + 1, &read_set, &write_set, &error_set, &wait);
    }
    if (ready != -1) curl_multi_perform(multi, &running);
  } while (running != 0);
}

void range_downloader::release() {
  CURLM* multi = static_cast<CURLM*>(multi_);
  for (void* handle : transfers_) {
    if (multi != nullptr) curl_multi_remove_handle(multi, static_cast<CURL*>(handle));
  }
  if (multi != nullptr) curl_multi_cleanup(multi);
  multi_ = nullptr;
  for (void* handle : transfers_) curl_easy_cleanup(static_cast<CURL*>(handle));
  transfers_.clear();
  for (download_part* part : parts_) delete part;
  parts_.clear();
}

void range_downloader::restart_as_plain_transfer() {
  Trace("[TamsicUpdate] the server does not serve ranges: one plain transfer of %s \n",
        url_.c_str());
  for (std::FILE* stream : part_files_) {
    if (stream != nullptr) std::fclose(stream);
  }
  part_files_.clear();
  for (const std::string& path : part_paths_) std::remove(path.c_str());
  part_paths_.clear();
  {
    cs_guard guard(lock_);
    received_ = 0;
  }
  used_plain_transfer_ = true;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return;
  multi_ = multi;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    Trace("prepare_download curl_easy_init failed \n");
  } else {
    setup_part(curl, 0, nullptr);
    curl_multi_add_handle(multi, curl);
  }
  int running = 0;
  curl_multi_perform(multi, &running);
  transfer_loop(running);
  release();
}

void range_downloader::merge_parts() {
  std::FILE* out = std::fopen(destination_.c_str(), "wb+");
  if (out == nullptr) return;  // the part files stay on disk
  for (std::FILE*& stream : part_files_) {
    // The platform copies inside the kernel where it can, else through a 4096-byte buffer.
    if (platform::AppendFileContents(stream, out) < 0) {
      Trace("[TamsicUpdate] merge_parts: copying %s failed \n", destination_.c_str());
    }
    std::fclose(stream);
    stream = nullptr;
  }
  part_files_.clear();
  std::fclose(out);
  for (const std::string& path : part_paths_) std::remove(path.c_str());
}
