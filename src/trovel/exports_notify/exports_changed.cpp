/*
 * Writes the export-change notice as JSON, reads it back from JSON and hands it to an event sink.
 * Reading goes through one table, kFields, which serves both the object and the array form. The
 * text and the event payload are built separately, so a new field has to be added to the table, to
 * exports_changed_event_to_json and to emit_exports_changed.
 */
#include "trovel/exports_notify/exports_changed.h"

#include <array>
#include <utility>

namespace hx::trovel {

namespace {

using json::Json;
using Event = TrovelExportsChangedEvent;

constexpr std::string_view kExpecting = "struct TrovelExportsChangedEvent";
constexpr std::string_view kExpectingLength = "struct TrovelExportsChangedEvent with 3 elements";

json::Ordered optional_text(const std::optional<std::string>& text) {
  return text ? json::Ordered(*text) : json::Ordered(nullptr);
}

template <class T>
Status put(T& target, const Json& value) {
  // T follows from the member, so the optional ids and the plain reason each get the matching
  // json::read; a failed read leaves the target as it was.
  target = HX_TRY(json::read<T>(value));
  return ok();
}

struct Field {
  std::string_view key;
  // Applies to the object form alone; an array must hold a value at each position.
  bool required;
  Status (*read)(Event&, const Json&);
};

// The order here is the position of each value in the array form and the order in which errors are
// found.
const std::array<Field, 3> kFields = {{
    {"projectId", false, [](Event& e, const Json& v) { return put(e.project_id, v); }},
    {"exportId", false, [](Event& e, const Json& v) { return put(e.export_id, v); }},
    {"reason", true, [](Event& e, const Json& v) { return put(e.reason, v); }},
}};

// {"projectId":…,"exportId":…,"reason":…}: every key always written, in
// this order, an absent id as null.
json::Ordered exports_changed_event_to_json(const TrovelExportsChangedEvent& event) {
  json::Ordered o = json::Ordered::object();
  o["projectId"] = optional_text(event.project_id);
  o["exportId"] = optional_text(event.export_id);
  o["reason"] = event.reason;
  return o;
}

}  // namespace

std::string serialize_exports_changed_event(const TrovelExportsChangedEvent& event) {
  return json::dump(exports_changed_event_to_json(event));
}

Result<TrovelExportsChangedEvent> read_exports_changed_event(const json::Json& value) {
  Event event;
  if (value.is_object()) {
    // Walking the table, not the object, passes over unknown keys and reports a bad `projectId`
    // ahead of a missing `reason`.
    for (const auto& field : kFields) {
      auto it = value.find(field.key);
      if (it == value.end()) {
        if (field.required) return fail(json::missing_field(field.key));
        continue;
      }
      HX_TRY_STATUS(field.read(event, *it));
    }
    return event;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      // Elements are read before the length is judged: with two good values both are read, then i
      // = 2 fails with length 2.
      if (i >= length) return fail(json::invalid_length(length, kExpectingLength));
      HX_TRY_STATUS(kFields[i].read(event, value[i]));
    }
    if (length > kFields.size()) return fail(json::invalid_length(length, "fewer elements in array"));
    return event;
  }
  return fail(json::invalid_type(value, kExpecting));
}

void emit_exports_changed(platform::EventSink* sink, const TrovelExportsChangedEvent& event) noexcept {
  if (!sink) return;
  // Building the payload allocates and can throw too, so it sits inside the try; an exception
  // leaving a noexcept function would end the process.
  try {
    Json payload = Json::object();
    payload["projectId"] = event.project_id ? Json(*event.project_id) : Json(nullptr);
    payload["exportId"] = event.export_id ? Json(*event.export_id) : Json(nullptr);
    payload["reason"] = event.reason;
    sink->emit(kExportsChangedEvent, payload);
  } catch (...) {
    // The change is stored already; a notice that cannot be delivered is lost.
  }
}

void emit_exports_changed(const std::shared_ptr<platform::EventSink>& sink,
                          const TrovelExportsChangedEvent& event) noexcept {
  emit_exports_changed(sink.get(), event);
}

}  // namespace hx::trovel
