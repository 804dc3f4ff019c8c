#ifndef UPDATE_TRANSFER_RANGE_DOWNLOADER_H_
#define UPDATE_TRANSFER_RANGE_DOWNLOADER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_handle.h"
#include "transfer/cs_lock.h"

// Message number of the progress message that the downloader posts for every chunk (the
// updater's WM_DOWNLOAD_PROGRESS): wParam = low 32 bits of the package length, lParam = low 32
// bits of the bytes received so far.
constexpr std::uint32_t kDownloadProgressMessage = 0x400 + 100;

// What the downloader reads, once per chunk, of the object it works for. Both flags are written
// by the window thread; a null pointer reads as 0.
struct download_owner {
  // Set when the user has confirmed that the download is to stop: transfers are aborted.
  const std::atomic<std::uint8_t>* cancelled = nullptr;
  // Set while the stop question is open: no progress messages are posted.
  const std::atomic<std::uint8_t>* stop_confirm_pending = nullptr;
};

// Fetches one URL into one local file over |part_count| parallel HTTP range requests driven by
// one libcurl multi handle on the calling thread, with a part file per range in the program's
// folder ("<program folder><file name>-<i>"), then concatenates the part files into the
// destination and deletes them. Built, run once and destroyed by one thread; requires the
// process-wide libcurl start-up.
//
// The outcome of the transfers is not judged here (the caller checks the file's digest), with
// these exceptions, which fetch the whole file as one plain transfer instead of ranges:
// the length probe fails, reports no length, or a length smaller than |part_count|; or a range
// is answered with 200 (the server ignored the range) or with a Content-Range other than the one
// asked for.
class range_downloader {
 public:
  // First and last byte of one range, inclusive.
  struct byte_range {
    std::int64_t first;
    std::int64_t last;
  };

  // Stores the arguments; does no I/O. |owner| may hold null pointers.
  range_downloader(std::string url, std::string probe_url, std::string destination,
                   platform::WindowHandle progress_window, download_owner owner,
                   std::uint32_t part_count);
  ~range_downloader();
  range_downloader(const range_downloader&) = delete;
  range_downloader& operator=(const range_downloader&) = delete;

  // Uses the CA certificates of |path| instead of the build's default trust store
  // (default_ca_bundle()) for every transfer, probe included. Certificates are verified either
  // way.
  void set_ca_bundle(std::string path) { ca_bundle_ = std::move(path); }

  // Performs the whole download. Returns false only when the destination cannot be created
  // (after a trace); otherwise true, whatever happened to the transfers.
  bool run();

  // libcurl write callback of every transfer; |part| is the transfer's download_part. Returns 0
  // (abort) once the download is cancelled.
  static std::size_t write_part(char* data, std::size_t size, std::size_t count, void* part);

  // Returns the text after the last '\' or '/' of |path|; the whole path when it has neither.
  static std::string file_name_of(const std::string& path);

  // Splits |total_size| bytes into |part_count| contiguous ranges, the last taking the remainder
  // of the division. Returns no range when the ranges would make no sense (a length below 1 or
  // below |part_count|, or no parts): the file is then fetched as one plain transfer.
  static std::vector<byte_range> split_ranges(std::int64_t total_size, std::uint32_t part_count);

  // Path of part file |index| for |destination|: program folder + file_name_of + "-" + index.
  static std::string part_path(const std::string& destination, int index);

  // Figures of the last run, for tests and measurements.
  std::uint64_t total_size() const { return total_size_; }
  std::uint64_t received() const;
  // True when the last run fell back to one plain transfer.
  bool used_plain_transfer() const { return used_plain_transfer_; }

 private:
  struct download_part;

  bool check_file_name_validate();
  // Probes the length, adds the transfers and starts them; returns how many are running.
  int prepare_download();
  std::int64_t probe_length(const std::string& probe_url);
  // Adds one transfer writing into part file |index|; |range| null means the whole file.
  void setup_part(void* handle, int index, const byte_range* range);
  void transfer_loop(int running);
  void release();
  void restart_as_plain_transfer();
  void merge_parts();
  void apply_tls_options(void* handle) const;
  bool is_cancelled() const;
  static std::size_t read_header(char* data, std::size_t size, std::size_t count, void* part);

  std::vector<void*> transfers_;
  std::vector<std::FILE*> part_files_;
  std::vector<std::string> part_paths_;
  void* multi_ = nullptr;
  std::string url_;
  std::string probe_url_;
  std::string destination_;
  std::uint32_t part_count_;
  std::uint64_t total_size_ = 0;
  std::uint64_t received_ = 0;
  platform::WindowHandle progress_window_;
  mutable cs_lock lock_;  // guards received_ and the posting of progress
  download_owner owner_;
  std::vector<download_part*> parts_;
  // Buffers of the part streams; they outlive the streams (freed after the destructor's body).
  std::vector<std::unique_ptr<char[]>> stream_buffers_;
  std::string ca_bundle_;
  // Set by a transfer whose answer shows that the server does not serve the range it was asked.
  std::atomic<bool> ranges_refused_{false};
  bool used_plain_transfer_ = false;
};

#endif  // UPDATE_TRANSFER_RANGE_DOWNLOADER_H_
