#pragma once
// The stand-alone video recorder behind quvix::IVideoRecoder: raw I420 or YUY2 frames of any size
// are converted and scaled (without filtering) to one configured I420 size, encoded by the device
// layer's encoder and handed to the application's observer. Every operation runs on the caller's
// thread; the application calls it from one thread at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "IVideoRecoder.h"
#include "rtc/video_encoder_interface.h"

namespace strova {

class VideoRecoder : public quvix::IVideoRecoder {
 public:
  VideoRecoder();
  ~VideoRecoder() override;

  int Init(int format, int width, int height, int fps, int kbps,
           quvix::IRecorderDataObserver* observer) override;
  void SendYUVBuffer(const uint8_t* data, int width, int height, int format, int64_t* time) override;
  int StopRecord() override;
  void RequestKeyFrame() override;

  // The encoder configuration of the last Init that reached the encoder.
  rtc::EncoderConfig lastConfig() const { return m_lastConfig; }

 private:
  bool fillFrame(const uint8_t* data, int width, int height, int format, uint8_t* frame);

  quvix::IRecorderDataObserver* m_observer = nullptr;  // not owned
  bool m_started = false;
  bool m_keyFrameRequested = true;
  int m_kbps = 2000;
  int m_fps = 30;
  int m_width = 1920;
  int m_height = 1080;
  int m_convertWidth = 0;
  int m_convertHeight = 0;
  std::unique_ptr<rtc::VideoEncoderInterface> m_encoder;
  std::mutex m_mutex;                    // guards the buffers during StopRecord
  std::vector<uint8_t> m_convertBuffer;  // I420 of the last YUY2 input of another size
  bool m_stopped = false;
  rtc::EncoderConfig m_lastConfig;
};

}  // namespace strova
