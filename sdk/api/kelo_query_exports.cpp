// Gateway queries through the signal client, and the I420 to ARGB conversion.
#include <libyuv.h>

#include <vector>

#include "api/export_frame.h"
#include "kelo_remote.h"
#include "log_text.h"
#include "signal/kelo_signal_client.h"

KELO_API const char* KELO_getGwList(void) {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  auto client = CurrentSignalClient();
  if (!client) {
    NotInit("KELO_getGwList");
    return nullptr;
  }
  g_gw_list_text = client->GetGwList();
  KELO_LOG_TAG(kLogKey, LogTag::kSignal, "[CALL]KELO_getGwList, ret=" << logtext::Escaped(g_gw_list_text));
  return g_gw_list_text.c_str();
}

KELO_API const char* KELO_getGwInfo(const char* gwid) {
  if (NullParam("KELO_getGwVersion", "gwid", gwid)) return nullptr;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  auto client = CurrentSignalClient();
  if (!client) {
    NotInit("KELO_getGwVersion");
    return nullptr;
  }
  g_gw_info_text = client->GetGwInfo(gwid);
  KELO_LOG_TAG(kLogKey, LogTag::kSignal, "[CALL]KELO_getGwVersion, gwid=" << gwid << ", ret=" << g_gw_info_text);
  return g_gw_info_text.c_str();
}

KELO_API int KELO_I4202ARGB(unsigned char* argb, const unsigned char* i420, int src_width, int src_height,
                            int dst_width, int dst_height) {
  if (!argb || !i420 || src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) {
    return kStatusNotInitialised;
  }
  const int src_uv_w = (src_width + 1) / 2;
  const int src_uv_h = (src_height + 1) / 2;
  const int dst_uv_w = (dst_width + 1) / 2;
  const int dst_uv_h = (dst_height + 1) / 2;
  const uint8_t* src_y = i420;
  const uint8_t* src_u = src_y + static_cast<size_t>(src_width) * src_height;
  const uint8_t* src_v = src_u + static_cast<size_t>(src_uv_w) * src_uv_h;
  std::vector<uint8_t> scaled(static_cast<size_t>(dst_width) * dst_height + 2 * static_cast<size_t>(dst_uv_w) * dst_uv_h);
  uint8_t* dst_y = scaled.data();
  uint8_t* dst_u = dst_y + static_cast<size_t>(dst_width) * dst_height;
  uint8_t* dst_v = dst_u + static_cast<size_t>(dst_uv_w) * dst_uv_h;
  libyuv::I420Scale(src_y, src_width, src_u, src_uv_w, src_v, src_uv_w, src_width, src_height, dst_y, dst_width,
                    dst_u, dst_uv_w, dst_v, dst_uv_w, dst_width, dst_height, libyuv::kFilterBox);
  libyuv::I420ToARGB(dst_y, dst_width, dst_u, dst_uv_w, dst_v, dst_uv_w, argb, dst_width * 4, dst_width, dst_height);
  return 1;
}
