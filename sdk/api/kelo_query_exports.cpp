// Gateway queries through the signal client, and the I420 to ARGB conversion.
#include <libyuv.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "api/export_frame.h"
#include "api/topic_id.h"
#include "kelo_remote.h"
#include "outside_text.h"
#include "signal/kelo_signal_client.h"

KELO_API const char* KELO_getGwList(void) {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  auto client = CurrentSignalClient();
  if (!client) {
    NotInit("KELO_getGwList");
    return nullptr;
  }
  g_gw_list_text = client->GetGwList();
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kSignal,
                   "[CALL]KELO_getGwList, res=" << logtext::Outside(g_gw_list_text));
  return g_gw_list_text.c_str();
}

KELO_API const char* KELO_getGwInfo(const char* gwid) {
  if (gwid && RefusedGatewayId("KELO_getGwInfo", gwid)) return nullptr;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  auto client = CurrentSignalClient();
  if (!client || !gwid) {
    NotInit("KELO_getGwVersion");
    return nullptr;
  }
  g_gw_info_text = client->GetGwInfo(gwid);
  KELO_LOG_TAG_OWN(kLogKey, LogTag::kSignal,
                   "[CALL]KELO_getGwVersion, res=" << logtext::Outside(g_gw_info_text));
  return g_gw_info_text.c_str();
}

KELO_API int KELO_I4202ARGB(unsigned char* argb, const unsigned char* i420, int src_width, int src_height,
                            int dst_width, int dst_height) {
  if (!argb || !i420) return KELO_ERR_NOT_INIT;
  // The target frame must be sizeable: positive sides and dw × dh × 3 within int32.
  if (dst_width <= 0 || dst_height <= 0 ||
      static_cast<int64_t>(dst_width) * dst_height * 3 > std::numeric_limits<int32_t>::max()) {
    return KELO_ERR_FAILED;
  }
  if (src_width <= 0 || src_height <= 0 ||
      static_cast<int64_t>(src_width) * src_height * 3 > std::numeric_limits<int32_t>::max()) {
    return KELO_ERR_FAILED;
  }
  const int32_t src_n = src_width * src_height;
  const int32_t src_half = src_width / 2;
  const uint8_t* src_y = i420;
  const uint8_t* src_u = i420 + src_n;
  const uint8_t* src_v = i420 + src_n + (src_half * src_height) / 2;
  const int32_t dst_n = dst_width * dst_height;
  const int32_t dst_half = dst_width / 2;
  // libyuv reads and writes (w + 1) / 2 chroma samples a row, one more than the W/2 stride holds
  // for odd widths: the temporary frame keeps room for that, and an odd source is read on its even
  // part, so neither side is passed.
  const size_t scaled_bytes = static_cast<size_t>(dst_n) * 3 / 2 + 2 * static_cast<size_t>(dst_width) + 2;
  std::unique_ptr<uint8_t[]> scaled(new (std::nothrow) uint8_t[scaled_bytes]);
  if (!scaled) return KELO_ERR_FAILED;
  uint8_t* dst_y = scaled.get();
  uint8_t* dst_u = dst_y + dst_n;
  uint8_t* dst_v = dst_y + dst_n + (dst_half * dst_height) / 2;
  const int32_t src_read_width = src_width > 1 ? (src_width & ~1) : src_width;
  const int32_t src_read_height = src_height > 1 ? (src_height & ~1) : src_height;
  int r = libyuv::I420Scale(src_y, src_width, src_u, src_half, src_v, src_half, src_read_width,
                            src_read_height, dst_y, dst_width, dst_u, dst_half, dst_v, dst_half, dst_width,
                            dst_height, libyuv::kFilterNone);
  if (r >= 0) {
    r = libyuv::I420ToARGB(dst_y, dst_width, dst_u, dst_half, dst_v, dst_half, argb, dst_width * 4, dst_width,
                           dst_height);
    if (r >= 0) r = 1;
  }
  return r;
}
