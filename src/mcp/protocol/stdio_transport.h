#pragma once
// MCP over a pair of byte streams, one JSON-RPC message per line: the
// framing and the beginning of a session as the console program serves it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "mcp/protocol/request_handler.h"

namespace hx::mcp {

class LineReader {
 public:
  virtual ~LineReader() = default;
  // The next line without its line feed; none at end of input or on a read error.
  virtual std::optional<std::string> next_line() = 0;
};

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes the text and a line feed.
  virtual Status write_line(std::string_view text) = 0;
};

// Buffered line reading from a file descriptor.
class FdLineReader final : public LineReader {
 public:
  explicit FdLineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next_line() override;

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

// Line writing to a file descriptor; safe to share between threads.
class FdLineWriter final : public LineWriter {
 public:
  explicit FdLineWriter(int fd) : fd_(fd) {}
  Status write_line(std::string_view text) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Serves one session until the reading side ends. Fails when the session
// does not begin ("connection closed: initialize request", "expect
// initialized request, but received: …") or when an answer cannot be written
// while it begins ("Send message error …, when …").
Status serve_line_session(const ToolRouter& router, LineReader& in, LineWriter& out,
                          const HandlerOptions& options = {});

}  // namespace hx::mcp
