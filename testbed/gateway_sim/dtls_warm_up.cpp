#include "dtls_warm_up.h"

#include <gst/gst.h>

namespace gateway {

bool MakeDtlsCertificate(std::string* error) {
  GError* init_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_error)) {
    *error = std::string("GStreamer did not start: ") + (init_error ? init_error->message : "unknown error");
    g_clear_error(&init_error);
    return false;
  }
  // The element makes the process's certificate as it is built; the certificate outlives it.
  GstElement* dec = gst_element_factory_make("dtlsdec", nullptr);
  if (!dec) {
    *error = "GStreamer's dtlsdec element is not installed";
    return false;
  }
  gst_object_unref(dec);
  return true;
}

}  // namespace gateway
