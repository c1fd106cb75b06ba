#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hevc_engine/hevc_encoder.h"
#include "hevc_engine/transform_encoder_service.h"
#include "platform/encoder_transform.h"

// The production encoder service: the machine's hardware encoders through the
// libavcodec transform layer. Builds made with CORVALA_TEST_SOFTWARE_HEVC (the
// test tree) also list the libx265 software encoder, but only when the process
// is started with CORVALA_TEST_SOFTWARE_HEVC=1: a normal build never has it and
// a normal run never asks for it.

namespace corvala {

std::shared_ptr<HevcEncoderService> new_hardware_encoder_service() {
  const char* wanted = std::getenv("CORVALA_TEST_SOFTWARE_HEVC");
  if (wanted != nullptr && std::strcmp(wanted, "1") == 0) {
    if (auto platform = libav_encoder_platform_with_software_encoder()) {
      std::fputs("hevc: 已启用测试用软件编码器 (CORVALA_TEST_SOFTWARE_HEVC=1)\n", stderr);
      return new_transform_encoder_service(system_encoder_runtime(*platform));
    } else {
      std::fprintf(stderr, "hevc: %s\n", platform.error().c_str());
    }
  }
  return new_transform_encoder_service(system_encoder_runtime(libav_encoder_platform()));
}

}  // namespace corvala
