/*
 * Defines a GStreamer RTP header extension that stamps outgoing packets with a 24-bit send time.
 * NewAbsSendTimeExtension registers the GObject type on first use, creates an instance and gives
 * it the id it was passed. GStreamer then calls the functions ClassInit installed: MaxSize to
 * reserve room, Write to fill it. No state is kept between packets.
 */
#include "webrtc/abs_send_time_ext.h"

#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include "bwe/receive_rate_estimator.h"
#include "webrtc/sdp_text.h"

namespace nodrix {
namespace {

struct AbsSendTimeExt {
  GstRTPHeaderExtension parent;
};
struct AbsSendTimeExtClass {
  GstRTPHeaderExtensionClass parent_class;
};

GstRTPHeaderExtensionFlags SupportedFlags(GstRTPHeaderExtension*) {
  return GstRTPHeaderExtensionFlags(GST_RTP_HEADER_EXTENSION_ONE_BYTE | GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize MaxSize(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize Write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  // A negative return tells GStreamer the write failed; nothing has been stored by then.
  if (size < 3) return -1;
  // The clock is read per packet, at the moment of writing. Six bits of whole seconds make the
  // value wrap every 64 seconds.
  const uint32_t units = AbsSendTimeOf(g_get_monotonic_time());
  // Network byte order, highest byte first: 0x123456 goes out as 12 34 56.
  data[0] = static_cast<guint8>(units >> 16);
  data[1] = static_cast<guint8>(units >> 8);
  data[2] = static_cast<guint8>(units);
  return 3;
}

gboolean Read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
  return TRUE;  // what the far end writes is read by the receive side's estimator, not here
}

gboolean CapsFromAttributes(GstRTPHeaderExtension* ext, GstCaps* caps) {
  return gst_rtp_header_extension_set_caps_from_attributes_helper(ext, caps, "");
}

void ClassInit(gpointer klass, gpointer) {
  auto* ext = static_cast<GstRTPHeaderExtensionClass*>(klass);
  ext->get_supported_flags = SupportedFlags;
  ext->get_max_size = MaxSize;
  ext->write = Write;
  ext->read = Read;
  ext->set_caps_from_attributes = CapsFromAttributes;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "RTP send time header extension",
                                        GST_RTP_HDREXT_ELEMENT_CLASS, "Writes abs-send-time", "nodrix");
  gst_rtp_header_extension_class_set_uri(ext, kAbsSendTimeUri);
}

// Registered once, by the first connection that sends video (a function-local static: its guard is
// one that ThreadSanitizer sees, unlike g_once_init_leave inside GLib).
GType AbsSendTimeExtType() {
  static const GType type = [] {
    const GTypeInfo info = {sizeof(AbsSendTimeExtClass), nullptr, nullptr, ClassInit, nullptr, nullptr,
                            sizeof(AbsSendTimeExt),      0,       nullptr, nullptr};
    return g_type_register_static(GST_TYPE_RTP_HEADER_EXTENSION, "NodrixAbsSendTimeExt", &info,
                                  GTypeFlags(0));
  }();
  return type;
}

}  // namespace

GstRTPHeaderExtension* NewAbsSendTimeExtension(unsigned id) {
  // The one-byte header form keeps 0 for padding and 15 as reserved, so ids outside 1-14 are
  // refused before anything is created.
  if (id < 1 || id > 14) return nullptr;
  auto* ext = static_cast<GstRTPHeaderExtension*>(g_object_new(AbsSendTimeExtType(), nullptr));
  if (!ext) return nullptr;
  // A new GstObject starts with a floating reference; sinking it makes the reference the caller's
  // own, to be unreffed.
  gst_object_ref_sink(ext);
  gst_rtp_header_extension_set_id(ext, id);
  return ext;
}

}  // namespace nodrix
