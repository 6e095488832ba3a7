/*
 * Leaves one adapter index in the process environment: a parseable value already there wins,
 * otherwise the adapter list is walked and the best index is written with setenv. The overload
 * without arguments opens the list and passes it, or the text of its failure, to the other
 * overload, which makes the decision. The text helpers serve only the name in the log. As setenv
 * changes state shared by the whole process, the call belongs before other threads read the
 * environment.
 */
#include "transcription/directml_adapter.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/utf8.h"

namespace hx::transcription {
namespace {

constexpr const char* kTarget = "app_lib::transcription::directml_adapter";
constexpr const char* kVariable = "HALVEX_DIRECTML_DEVICE_ID";

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half of a pair carries ten bits above the 0x10000 base: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600. The second unit is then skipped.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character
      // takes its place.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The NULs must go first, or they would shield the spaces before them from the trim.
std::string adapter_name(std::u16string_view description) {
  while (!description.empty() && description.back() == u'\0') description.remove_suffix(1);
  std::string name = utf16_to_utf8(description);
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!name.empty() && sp(name.back())) name.pop_back();
  std::size_t start = 0;
  while (start < name.size() && sp(name[start])) ++start;
  return name.substr(start);
}

// An optional "+" and decimal digits only, at most 4294967295.
std::optional<std::uint32_t> parse_adapter_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value never exceeds 32 bits before the next multiplication
    // and the 64-bit sum cannot wrap, however long the text.
    if (value > 4294967295ull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t recognizer_thread_count(unsigned hardware_threads) {
  return hardware_threads == 0 ? 2u : std::min(hardware_threads, 8u);
}

void configure_directml_adapter(GpuAdapterList* adapters, std::string_view list_error) {
  if (const char* configured = std::getenv(kVariable);
      configured && utf8::valid(configured) && parse_adapter_index(configured)) {
    log::info(kTarget, "Parakeet DirectML: using configured adapter index {}", configured);
    return;
  }
  if (!adapters) {
    log::warn(kTarget, "Parakeet DirectML: cannot enumerate adapters ({})", list_error);
    return;
  }
  struct Best {
    std::uint32_t index;
    std::string name;
    std::uint64_t memory;
  };
  std::optional<Best> best;
  for (std::uint32_t index = 0; index < 32; ++index) {
    auto adapter = adapters->adapter(index);
    // No entry at all ends the walk, while an entry holding an error costs only that index.
    if (!adapter) break;
    if (!*adapter) {
      log::warn(kTarget, "Parakeet DirectML: cannot inspect adapter {} ({})", index, adapter->error().text);
      continue;
    }
    const GpuAdapterDesc& desc = **adapter;
    if (desc.flags & kAdapterFlagSoftware) continue;
    // Without the test for an empty best, an adapter reporting 0 bytes could never be chosen. The
    // stored index counts skipped adapters too, so it stays the position in the list.
    if (!best || desc.dedicated_video_memory > best->memory)
      best = Best{index, adapter_name(desc.description), desc.dedicated_video_memory};
  }
  if (!best) {
    log::warn(kTarget, "Parakeet DirectML: no hardware adapter found; sherpa-onnx will use its default");
    return;
  }
  ::setenv(kVariable, std::to_string(best->index).c_str(), 1);
  log::info(kTarget, "Parakeet DirectML: selected adapter index={} name={} dedicated_vram_mib={}", best->index,
            best->name, best->memory / 1048576);
}

void configure_directml_adapter() {
  auto list = open_gpu_adapter_list();
  if (!list) {
    configure_directml_adapter(nullptr, list.error().text);
    return;
  }
  configure_directml_adapter(list->get(), {});
}

}  // namespace hx::transcription
