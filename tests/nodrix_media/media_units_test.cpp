// Parts of the media side on their own: access-unit checks, pixel conversions, the
// stand-alone encoder, device lists, camera preview and the render sink's PNG.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "media_packet.h"
#include "pixel_convert.h"
#include "render_registry.h"
#include "rtc/device_info.h"
#include "rtc/render_sink.h"
#include "rtc/video_encoder_interface.h"
#include "shell_output.h"
#include "temp_dir.h"
#include "video_codec.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

using testsupport::Shell;

}  // namespace

TEST(MediaPacket, AccessUnitsAreCheckedAndKeyFramesFound) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool h265;
    bool access_unit;
    bool key;
  } cases[] = {
      {"h264 sps, pps, idr",
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88},
       false,
       true,
       true},
      {"h264 non-idr slice", {0, 0, 1, 0x41, 0x9a, 0x22}, false, true, false},
      {"h264 sps alone", {0, 0, 0, 1, 0x67, 0x42, 0x00}, false, true, false},
      {"h264 aud, sei, idr",
       {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x06, 0x05, 0x01, 0, 0, 1, 0x25, 0x88},
       false,
       true,
       true},
      {"h264 first slice decides", {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x65, 0x88}, false, true, false},
      {"h265 vps, sps, pps, idr",
       {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x28, 0x01},
       true,
       true,
       true},
      {"h265 first slice decides", {0, 0, 1, 0x02, 0x01, 0, 0, 1, 0x26, 0x01}, true, true, false},
      {"h265 idr", {0, 0, 1, 0x26, 0x01, 0xaf}, true, true, true},
      {"h265 cra", {0, 0, 1, 0x2a, 0x01, 0xaf}, true, true, true},
      {"h265 trailing picture", {0, 0, 1, 0x02, 0x01, 0xd0}, true, true, false},
      {"no start code", {0x65, 0x88, 0x84}, false, false, false},
      {"forbidden bit set", {0, 0, 1, 0xe5, 0x88}, false, false, true},
      {"start code only", {0, 0, 0, 1}, false, false, false},
      {"h265 header cut", {0, 0, 1, 0x26}, true, false, true},
      {"empty", {}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nodrix::IsAnnexBAccessUnit(c.bytes.data(), c.bytes.size(), c.h265), c.access_unit) << c.what;
    EXPECT_EQ(nodrix::IsKeyAccessUnit(c.bytes.data(), c.bytes.size(), c.h265), c.key) << c.what;
  }
}

TEST(PixelConvert, PackedAndSemiPlanarFormatsBecomeTheSameI420) {
  const int w = 4, h = 2;
  // A red picture in each input format (B, G, R byte order for the packed ones).
  std::vector<uint8_t> rgb24, argb, nv12(nodrix::I420Size(w, h));
  for (int i = 0; i < w * h; ++i) {
    rgb24.insert(rgb24.end(), {0, 0, 255});
    argb.insert(argb.end(), {0, 0, 255, 255});
  }
  std::vector<uint8_t> a(nodrix::I420Size(w, h)), b(a.size()), c(a.size());
  ASSERT_TRUE(nodrix::ConvertToI420(rtc::kPixelRGB24, rgb24.data(), w, h, a.data()));
  ASSERT_TRUE(nodrix::ConvertToI420(rtc::kPixelARGB, argb.data(), w, h, b.data()));
  EXPECT_EQ(a, b);
  EXPECT_NEAR(a[0], 82, 2);           // Y of pure red
  EXPECT_NEAR(a[w * h], 90, 2);       // U
  EXPECT_NEAR(a[w * h + 2], 240, 2);  // V
  // NV12 with U, V interleaved gives back the planes.
  std::copy(a.begin(), a.begin() + w * h, nv12.begin());
  for (int k = 0; k < 2; ++k) {
    nv12[w * h + 2 * k] = a[w * h + k];
    nv12[w * h + 2 * k + 1] = a[w * h + 2 + k];
  }
  ASSERT_TRUE(nodrix::ConvertToI420(rtc::kPixelNV12, nv12.data(), w, h, c.data()));
  EXPECT_EQ(a, c);
  EXPECT_FALSE(nodrix::ConvertToI420(9, rgb24.data(), w, h, c.data()));
  EXPECT_EQ(nodrix::RawFrameSize(rtc::kPixelARGB, 10, 10), 400u);
  EXPECT_EQ(nodrix::RawFrameSize(9, 10, 10), 0u);
}

TEST(VideoEncoderInterface, EncodesRawFramesIntoDecodablePackets) {
  for (auto codec : {rtc::kVideoCodecH264, rtc::kVideoCodecH265}) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    auto enc = rtc::VideoEncoderInterface::CreateEncoder(codec, true);
    ASSERT_TRUE(enc);
    EXPECT_LT(enc->Configure({321, 240, 30, 500000, 3000}), 0);  // odd width refused
    ASSERT_EQ(enc->Configure({320, 240, 30, 500000, 3000}), 0);
    std::vector<rtc::EncoderPacket> packets;
    std::vector<std::vector<uint8_t>> bytes;
    enc->SetPacketCallback([&](const rtc::EncoderPacket& p) {
      packets.push_back(p);
      bytes.emplace_back(p.data, p.data + p.size);
    });
    std::vector<uint8_t> pic(nodrix::I420Size(320, 240));
    for (int i = 0; i < 10; ++i) {
      nodrix::DrawTestPattern(pic.data(), 320, 240, i, 0);
      ASSERT_EQ(
          enc->Encode({rtc::kPixelI420, 320, 240, i * 33, pic.data(), static_cast<int>(pic.size())}, i == 5),
          0);
    }
    ASSERT_EQ(packets.size(), 10u);
    EXPECT_TRUE(packets[0].key_frame);
    EXPECT_TRUE(packets[5].key_frame);
    EXPECT_FALSE(packets[3].key_frame);
    EXPECT_EQ(packets[9].timestamp, 9 * 33);
    nodrix::VideoDecoder dec;
    std::string error;
    ASSERT_TRUE(dec.Open(codec, &error)) << error;
    int pictures = 0;
    for (auto& b : bytes) {
      b.resize(b.size() + nodrix::kDecoderPadding, 0);
      EXPECT_EQ(dec.Decode(b.data(), b.size() - nodrix::kDecoderPadding, 0,
                           [&](const uint8_t*, int w, int h, int64_t) {
                             EXPECT_EQ(w, 320);
                             EXPECT_EQ(h, 240);
                             ++pictures;
                           }),
                0);
    }
    EXPECT_EQ(pictures, 10);
    // A frame of another size is refused; after Stop nothing is encoded.
    EXPECT_LT(enc->Encode({rtc::kPixelI420, 160, 120, 0, pic.data(), static_cast<int>(pic.size())}, false),
              0);
    enc->Stop();
    EXPECT_LT(enc->Encode({rtc::kPixelI420, 320, 240, 0, pic.data(), static_cast<int>(pic.size())}, false),
              0);
  }
  EXPECT_FALSE(rtc::VideoEncoderInterface::CreateEncoder(static_cast<rtc::VideoCodecType>(3), true));
}

// A lost frame leaves a gap in H.264's frame numbers, which the decoder fills with a picture of its
// own: the decoder's buffers already hold it, so a session's memory does not step up at its first
// loss. The pictures after each loss keep coming.
TEST(VideoDecoder, LostFramesTakeNoNewPictureBuffers) {
  const int w = 1280, h = 720;  // decoded in place (picture buffers of the decoder's own)
  auto enc = rtc::VideoEncoderInterface::CreateEncoder(rtc::kVideoCodecH264, true);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->Configure({w, h, 30, 2000000, 10000}), 0);
  std::vector<std::vector<uint8_t>> units;
  enc->SetPacketCallback([&](const rtc::EncoderPacket& p) { units.emplace_back(p.data, p.data + p.size); });
  std::vector<uint8_t> pic(nodrix::I420Size(w, h));
  for (int i = 0; i < 40; ++i) {
    nodrix::DrawTestPattern(pic.data(), w, h, i, 0);
    ASSERT_EQ(enc->Encode({rtc::kPixelI420, w, h, i * 33, pic.data(), static_cast<int>(pic.size())}, false),
              0);
  }
  ASSERT_EQ(units.size(), 40u);
  nodrix::VideoDecoder dec;
  std::string error;
  ASSERT_TRUE(dec.Open(rtc::kVideoCodecH264, &error)) << error;
  size_t before_loss = 0;
  int pictures = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i == 10 || i == 20 || i == 21) continue;  // lost
    units[i].resize(units[i].size() + nodrix::kDecoderPadding, 0);
    dec.Decode(units[i].data(), units[i].size() - nodrix::kDecoderPadding, 0,
               [&](const uint8_t*, int, int, int64_t) { ++pictures; });
    if (i == 9) before_loss = dec.picture_buffers();
  }
  EXPECT_GT(before_loss, 0u);
  EXPECT_EQ(dec.picture_buffers(), before_loss);
  EXPECT_GE(pictures, 35);
}

// The decoder hands a picture that it decoded straight into contiguous I420 (its coded size is its
// size, as at 1280x720) up without a copy, and copies any other out of FFmpeg's buffers (H.264 codes
// 1920x1080 as 1920x1088): either way the pictures are the ones FFmpeg's own decoding gives.
TEST(VideoDecoder, PicturesEqualFfmpegsOwnDecodingInPlaceOrCopied) {
  struct Size {
    rtc::VideoCodecType codec;
    int w, h;
  };
  for (const Size size : {Size{rtc::kVideoCodecH264, 1280, 720}, Size{rtc::kVideoCodecH264, 1920, 1080},
                          Size{rtc::kVideoCodecH264, 320, 240}, Size{rtc::kVideoCodecH265, 1280, 720}}) {
    SCOPED_TRACE("codec " + std::to_string(size.codec) + ", " + std::to_string(size.w) + "x" +
                 std::to_string(size.h));
    auto enc = rtc::VideoEncoderInterface::CreateEncoder(size.codec, true);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->Configure({size.w, size.h, 30, 2000000, 3000}), 0);
    std::vector<std::vector<uint8_t>> units;
    enc->SetPacketCallback([&](const rtc::EncoderPacket& p) { units.emplace_back(p.data, p.data + p.size); });
    std::vector<uint8_t> pic(nodrix::I420Size(size.w, size.h));
    for (int i = 0; i < 12; ++i) {
      nodrix::DrawTestPattern(pic.data(), size.w, size.h, i, 0);
      ASSERT_EQ(
          enc->Encode({rtc::kPixelI420, size.w, size.h, i * 33, pic.data(), static_cast<int>(pic.size())},
                      i == 0),
          0);
    }
    enc->Stop();  // hands over what the encoder still holds
    // FFmpeg's own decoding, its planes copied into contiguous I420.
    const AVCodec* codec =
        avcodec_find_decoder(size.codec == rtc::kVideoCodecH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<std::vector<uint8_t>> expected;
    for (auto& unit : units) {
      unit.resize(unit.size() + nodrix::kDecoderPadding, 0);
      packet->data = unit.data();
      packet->size = static_cast<int>(unit.size() - nodrix::kDecoderPadding);
      ASSERT_EQ(avcodec_send_packet(ctx, packet), 0);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        std::vector<uint8_t> out(nodrix::I420Size(frame->width, frame->height));
        const int cw = frame->width / 2, ch = frame->height / 2;
        uint8_t* planes[4] = {out.data(), out.data() + frame->width * frame->height,
                              out.data() + frame->width * frame->height + cw * ch, nullptr};
        int strides[4] = {frame->width, cw, cw, 0};
        av_image_copy(planes, strides, const_cast<const uint8_t**>(frame->data), frame->linesize,
                      AV_PIX_FMT_YUV420P, frame->width, frame->height);
        expected.push_back(std::move(out));
        av_frame_unref(frame);
      }
    }
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    nodrix::VideoDecoder dec;
    std::string error;
    ASSERT_TRUE(dec.Open(size.codec, &error)) << error;
    size_t n = 0;
    for (const auto& unit : units) {
      ASSERT_EQ(dec.Decode(unit.data(), unit.size() - nodrix::kDecoderPadding, 0,
                           [&](const uint8_t* i420, int w, int h, int64_t) {
                             ASSERT_LT(n, expected.size());
                             EXPECT_EQ(w, size.w);
                             EXPECT_EQ(h, size.h);
                             EXPECT_TRUE(std::equal(expected[n].begin(), expected[n].end(), i420))
                                 << "picture " << n;
                             ++n;
                           }),
                0);
    }
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(n, 12u);
  }
}

TEST(Devices, ListsAreStableAndBuffersAreNeverOverrun) {
  for (int round = 0; round < 2; ++round) {
    auto cams = rtc::VideoDeviceInfo::CreateDeviceInfo();
    ASSERT_EQ(cams->NumberOfDevices(), 1u);
    char name[256], id[8];
    ASSERT_EQ(cams->GetDeviceName(0, name, sizeof name, id, sizeof id), 0);
    EXPECT_STREQ(name, "Test Pattern Camera");
    EXPECT_EQ(std::string(id).size(), 7u);  // cut to the buffer, terminated
    EXPECT_NE(cams->GetDeviceName(1, name, sizeof name, id, sizeof id), 0);
    auto audio = rtc::AudioDeviceInfo::CreateDeviceInfo();
    std::vector<rtc::AudioDeviceRecord> mics, speakers;
    audio->RecordingDevices(&mics);
    audio->PlayoutDevices(&speakers);
    ASSERT_EQ(mics.size(), 1u);
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(mics[0].name, "Tone Microphone");
    EXPECT_EQ(speakers[0].name, "Null Playout");
    std::vector<rtc::DesktopDeviceInfo::DeviceName> screens;
    rtc::DesktopDeviceInfo::DesktopDevices(&screens);
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].id, 0);
    EXPECT_TRUE(screens[0].primary);
  }
}

TEST(Devices, CameraPreviewDeliversFramesAndNoneAfterStopReturns) {
  auto cams = rtc::VideoDeviceInfo::CreateDeviceInfo();
  char name[256], id[256];
  ASSERT_EQ(cams->GetDeviceName(0, name, sizeof name, id, sizeof id), 0);
  void* window = reinterpret_cast<void*>(0x7001);
  rtc::render::ResetSink(window);
  std::atomic<int> frames{0}, in_callback{0}, after_stop{0};
  std::atomic<bool> stopped{false};
  std::atomic<int> opened_code{-999};
  rtc::VideoResolution opened{};
  ASSERT_EQ(rtc::device::StartCameraPreview(
                id, window,
                [&](const std::string&, rtc::VideoFrame& f) {
                  in_callback++;
                  if (stopped) after_stop++;
                  EXPECT_EQ(f.width, 320);
                  std::this_thread::sleep_for(5ms);  // on purpose: widen the window for a late callback
                  frames++;
                  in_callback--;
                },
                {320, 240},
                [&](int code, const std::string&, rtc::VideoResolution r) {
                  opened = r;
                  opened_code = code;
                }),
            0);
  testsupport::WaitUntil([&] { return frames >= 5; }, 5s);
  ASSERT_GE(frames.load(), 5);
  EXPECT_EQ(rtc::device::StopCameraPreview(id), 0);
  stopped = true;
  EXPECT_EQ(in_callback.load(), 0);
  std::this_thread::sleep_for(100ms);  // on purpose: a late callback would come now
  EXPECT_EQ(after_stop.load(), 0);
  EXPECT_EQ(opened_code.load(), 0);
  EXPECT_EQ(opened.width, 320);
  rtc::render::SinkSnapshot snap;
  ASSERT_TRUE(rtc::render::GetSink(window, &snap));
  EXPECT_GE(snap.frames, 5u);
  EXPECT_NE(rtc::device::StopCameraPreview(id), 0);  // not running any more
  // An unknown camera reports an error through its open callback and delivers nothing.
  std::atomic<int> code{0}, bad_frames{0};
  EXPECT_NE(rtc::device::StartCameraPreview(
                "nope", nullptr, [&](const std::string&, rtc::VideoFrame&) { bad_frames++; }, {},
                [&](int c, const std::string&, rtc::VideoResolution) { code = c; }),
            0);
  testsupport::WaitUntil([&] { return code != 0; }, 5s);
  EXPECT_NE(code.load(), 0);
  rtc::device::StopCameraPreview("nope");
  EXPECT_EQ(bad_frames.load(), 0);
}

TEST(RenderSink, KeepsTheLastFrameAndWritesItAsPng) {
  testsupport::TempDir dir;
  void* window = reinterpret_cast<void*>(0x9001);
  rtc::render::ResetSink(window);
  EXPECT_EQ(rtc::render::WriteSinkPng(window, dir.File("none.png")), rtc::kRtcErrorInvalidState);
  std::vector<uint8_t> pic(nodrix::I420Size(64, 48));
  rtc::RemoteRenderParam param;
  param.fill_mode = 2;
  for (int i = 0; i < 3; ++i) {
    nodrix::DrawTestPattern(pic.data(), 64, 48, i, 0);
    nodrix::RenderIntoWindow(window, 55, false, pic.data(), 64, 48, param);
  }
  rtc::render::SinkSnapshot s;
  ASSERT_TRUE(rtc::render::GetSink(window, &s));
  EXPECT_EQ(s.frames, 3u);
  EXPECT_EQ(s.ssrc, 55u);
  EXPECT_EQ(s.param.fill_mode, 2);
  const std::string png = dir.File("last.png");
  ASSERT_EQ(rtc::render::WriteSinkPng(window, png), 0);
  std::string probe =
      Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + png + "'");
  EXPECT_EQ(probe, "png,64,48\n");
  EXPECT_EQ(rtc::render::WriteSinkPng(window, dir.File("no/such/folder.png")), rtc::kRtcErrorIo);
  // A handle nobody rendered into, or a made-up one, is harmless.
  EXPECT_FALSE(rtc::render::GetSink(reinterpret_cast<void*>(0xdead), &s));
  rtc::render::SetWindowSize(window, 800, 600);
  int w = 0, h = 0;
  ASSERT_TRUE(rtc::render::GetWindowSize(window, &w, &h));
  EXPECT_EQ(w, 800);
  EXPECT_FALSE(rtc::render::GetWindowSize(reinterpret_cast<void*>(0xdead), &w, &h));
  rtc::render::ResetSink(window);
  EXPECT_FALSE(rtc::render::GetSink(window, &s));
}
