// Loaded by WebKitGTK into the desktop program's web process: mends the
// input of WebKit's WebCodecs video encoder so that frames the page builds
// in a buffer encode as drawn.
//
// WebKit encodes through a bin (videoconvert ! videoscale ! capsfilter !
// x264enc ! …). A VideoFrame made from a buffer (I420, NV12, RGBA, BGRA)
// reaches that bin with caps whose framerate is 0/1 and a buffer without a
// time, so x264 runs in variable-frame-rate mode, takes every frame after
// the first as lasting no time and spends no bits on it: the output keeps
// the first picture, or flat grey. Frames made from a canvas carry a rate of
// one a second and encode correctly. This extension watches for the
// converter WebKit adds to an encoder bin and gives caps without a rate the
// canvas frames' one a second, so both kinds of frame reach x264 alike
// (the page already budgets its bitrate per frame for that rate). The
// converter also gets a few threads: for canvas frames it converts BGRA to
// I420 on the encoder's one thread, the slowest step of an encode.
//
// The page learns that its buffer frames will encode from a flag set on
// every window object (`__HALVEX_ENCODER_TAKES_BUFFERS__`), set only once
// the watch is in place.
#include <gst/gst.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

constexpr const char* kEncoderBinType = "WebKitVideoEncoder";
constexpr const char* kConverterFactory = "videoconvert";
constexpr const char* kFlag = "__HALVEX_ENCODER_TAKES_BUFFERS__";

// Caps events into the converter: raw video with a framerate of 0/1 (or none)
// is given one frame a second.
GstPadProbeReturn give_rate(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps || gst_caps_get_size(caps) != 1) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_has_name(s, "video/x-raw")) return GST_PAD_PROBE_OK;
  int num = 0;
  int den = 1;
  if (gst_structure_get_fraction(s, "framerate", &num, &den) && num != 0) return GST_PAD_PROBE_OK;
  GstCaps* fixed = gst_caps_copy(caps);
  gst_caps_set_simple(fixed, "framerate", GST_TYPE_FRACTION, 1, 1, nullptr);
  GstEvent* replacement = gst_event_new_caps(fixed);
  gst_caps_unref(fixed);
  gst_event_unref(event);
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

bool is_converter(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory && std::strcmp(GST_OBJECT_NAME(factory), kConverterFactory) == 0;
}

// The tracer hook: an element added to a bin.
void on_bin_add(GstTracer*, guint64, GstBin* bin, GstElement* element, gboolean added) {
  if (!added || !bin || !element) return;
  if (std::strcmp(G_OBJECT_TYPE_NAME(bin), kEncoderBinType) != 0 || !is_converter(element)) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "n-threads")) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    g_object_set(element, "n-threads", threads, nullptr);
  }
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  if (!sink) return;
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, give_rate, nullptr, nullptr);
  gst_object_unref(sink);
}

// A tracer of our own, only to carry the hook.
struct EncoderInputTracer {
  GstTracer parent;
};
struct EncoderInputTracerClass {
  GstTracerClass parent_class;
};
G_DEFINE_TYPE(EncoderInputTracer, encoder_input_tracer, GST_TYPE_TRACER)
void encoder_input_tracer_class_init(EncoderInputTracerClass*) {}
void encoder_input_tracer_init(EncoderInputTracer* self) {
  gst_tracing_register_hook(GST_TRACER(self), "bin-add-post", G_CALLBACK(on_bin_add));
}

bool g_watching = false;

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!g_watching) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* yes = jsc_value_new_boolean(context, TRUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, kFlag, yes);
  g_object_unref(global);
  g_object_unref(yes);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) {
    // Kept for the life of the process: the hook refers to it.
    (void)g_object_new(encoder_input_tracer_get_type(), nullptr);
    g_watching = true;
  } else if (error) {
    g_warning("Could not start GStreamer for the encoder watch: %s", error->message);
    g_error_free(error);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
