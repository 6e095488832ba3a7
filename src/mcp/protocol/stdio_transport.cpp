/*
 * Runs one session over line-based input and output: a line is read, cleaned, parsed into a
 * message, handed to the request handler, and the answer is written as one line. The session has
 * two phases. Until a request starts it, unexpected messages and write failures end it with an
 * error; afterwards they are passed over or end it quietly. Requests are handled one after another
 * on the calling thread.
 */
#include "mcp/protocol/stdio_transport.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

namespace hx::mcp {
namespace {

enum class LineKind { Skip, Invalid, Message };

// The kind says which member is set: message for Message, invalid_id for Invalid, neither for
// Skip. The serving loops dereference them on that basis.
struct ParsedLine {
  LineKind kind = LineKind::Skip;
  std::optional<Message> message;
  std::optional<RequestId> invalid_id;
};

// A line that is not well-formed JSON is skipped; well-formed JSON that is not
// a message is answered "Invalid request" when an id can be read from it.
ParsedLine parse_line(const std::string& line) {
  ParsedLine out;
  // Repeated keys have to pass here: a strict parse would fail and the line would be skipped,
  // leaving the client without an answer that names the key.
  auto value = json::parse(line, {.reject_duplicate_keys = false});
  if (!value) return out;
  auto message = read_message(*value);
  if (!message) {
    if (auto id = readable_id(*value)) {
      out.kind = LineKind::Invalid;
      out.invalid_id = *id;
    }
    // Without a readable id the kind is still Skip, so such a value gets no answer.
    return out;
  }
  note_duplicate_arguments(*message, line);
  out.kind = LineKind::Message;
  out.message = std::move(*message);
  return out;
}

std::string answer_text(const RequestId& id, const RpcAnswer& answer) {
  return answer ? write_result(id, *answer) : write_error(id, answer.error());
}

Status send(LineWriter& out, const std::string& text, std::string_view when) {
  auto written = out.write_line(text);
  if (!written) return fail(written.error().context("Send message error ", fmt::format(", when {}", when)));
  return ok();
}

}  // namespace

// start_ marks the first unread byte of the buffer. Lines are cut from there, and more is read
// only when no line feed is left, so one read can serve many calls.
std::optional<std::string> FdLineReader::next_line() {
  for (;;) {
    auto nl = buffer_.find('\n', start_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(start_, nl - start_);
      start_ = nl + 1;
      // Used bytes are dropped only when they pass 64 KiB and make up over half the buffer, so the
      // rest is not moved for every line. With start_ at 70000 of 100000 bytes, 30000 are moved to
      // the front.
      if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      return line;
    }
    if (eof_) {
      // A last line without a line feed still counts.
      if (start_ < buffer_.size()) {
        std::string line = buffer_.substr(start_);
        buffer_.clear();
        start_ = 0;
        return line;
      }
      return std::nullopt;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; it is not the end of input.
    if (n < 0 && errno == EINTR) continue;
    // End of input and read errors are treated alike. Going round again hands out an unfinished
    // last line before the end is reported.
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Status FdLineWriter::write_line(std::string_view text) {
  // Held for the whole loop, since one line may take several writes and lines from two threads
  // must not mix.
  std::lock_guard lock(mutex_);
  std::string data(text);
  data.push_back('\n');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(errno));
    // A write may take only part of the data, so the next one goes on from there.
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

namespace {

// Strips the line's carriage return and byte-order mark; none for a blank line.
std::optional<std::string> clean_line(std::string line) {
  // The carriage return goes first and the emptiness test comes last, so a line of only "\r"
  // counts as blank. The mark is looked for on every line, not just the first.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF && static_cast<unsigned char>(line[1]) == 0xBB &&
      static_cast<unsigned char>(line[2]) == 0xBF) {
    line.erase(0, 3);
  }
  if (line.empty()) return std::nullopt;
  return line;
}

}  // namespace

Status serve_line_session(const ToolRouter& router, LineReader& in, LineWriter& out, const HandlerOptions& options) {
  Session session;

  // The beginning: only ping, initialize, or a request that negotiates its
  // version in _meta start the session.
  for (;;) {
    auto raw = in.next_line();
    // Here the end of input is an error, because no session was started; in the serving loop it is
    // the normal end.
    if (!raw) return fail("connection closed: initialize request");
    auto line = clean_line(std::move(*raw));
    if (!line) continue;
    ParsedLine parsed = parse_line(*line);
    if (parsed.kind == LineKind::Skip) continue;
    if (parsed.kind == LineKind::Invalid) {
      HX_TRY_STATUS(send(out, write_error(*parsed.invalid_id, RpcError{kInvalidRequest, "Invalid request", {}}),
                         "sending error response"));
      continue;
    }
    const Message& message = *parsed.message;
    const auto* request = std::get_if<Request>(&message);
    if (!request) return fail(fmt::format("expect initialized request, but received: {}", describe(message)));
    // Answered without the handler and without starting the session, so a client may ping
    // repeatedly before it initializes.
    if (request->method == "ping") {
      HX_TRY_STATUS(send(out, write_result(request->id, Ordered::object()), "sending pre-init ping response"));
      continue;
    }
    if (request->method == "initialize") {
      auto answer = handle_mcp_request(router, *request, session, options);
      HX_TRY_STATUS(send(out, answer_text(request->id, answer), "sending initialize response"));
      break;
    }
    const Json meta = request->params.is_object() && request->params.contains("_meta") ? request->params.at("_meta")
                                                                                       : Json(nullptr);
    if (missing_negotiation_members(meta).empty()) {
      // Set before the handler runs, so this request and every later one except initialize must
      // carry both members.
      session.set_per_request_negotiation(true);
      auto answer = handle_mcp_request(router, *request, session, options);
      HX_TRY_STATUS(send(out, answer_text(request->id, answer), "sending negotiated request response"));
      // The session has begun even if the answer was an error, as for a well-formed but unknown
      // version.
      break;
    }
    return fail(fmt::format("expect initialized request, but received: {}", describe(message)));
  }

  // Serving until the client closes its side. Write failures after the
  // beginning end the session quietly, as a closed client would.
  for (;;) {
    auto raw = in.next_line();
    if (!raw) return ok();
    auto line = clean_line(std::move(*raw));
    if (!line) continue;
    ParsedLine parsed = parse_line(*line);
    if (parsed.kind == LineKind::Skip) continue;
    if (parsed.kind == LineKind::Invalid) {
      if (!out.write_line(write_error(*parsed.invalid_id, RpcError{kInvalidRequest, "Invalid request", {}})))
        return ok();
      continue;
    }
    const auto* request = std::get_if<Request>(&*parsed.message);
    if (!request) continue;  // notifications and responses get no answer
    // The next line is read only after this answer is written, so a slow tool call holds up the
    // requests behind it.
    auto answer = handle_mcp_request(router, *request, session, options);
    if (!out.write_line(answer_text(request->id, answer))) return ok();
  }
}

}  // namespace hx::mcp
