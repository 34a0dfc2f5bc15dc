/*
 * Turns synthetic pictures into real encoder output: one OpenH264 instance is configured, fed an
 * I420 picture per loop turn, and the layers it returns are joined into one byte vector per
 * picture. Failure to create, initialise or run the encoder is thrown as std::runtime_error. The
 * noise comes from a fixed seed, so calls with equal arguments feed the encoder equal pictures.
 */
#include "tests/transport/rtp/openh264_source.h"

#include <wels/codec_api.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace qs::rtp::test {

std::vector<std::vector<uint8_t>> encode_h264(int width, int height, int frames, int bitrate) {
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) throw std::runtime_error("WelsCreateSVCEncoder failed");
  SEncParamExt param;
  enc->GetDefaultParams(&param);
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.fMaxFrameRate = 30;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = bitrate;
  param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  param.iRCMode = RC_OFF_MODE;
  param.bEnableFrameSkip = false;
  param.iSpatialLayerNum = 1;
  param.sSpatialLayers[0].iVideoWidth = width;
  param.sSpatialLayers[0].iVideoHeight = height;
  param.sSpatialLayers[0].fFrameRate = 30;
  param.sSpatialLayers[0].iSpatialBitrate = bitrate;
  param.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  if (enc->InitializeExt(&param) != 0) {
    // The raw encoder pointer has no owner, so a throw after creation has to destroy it first.
    WelsDestroySVCEncoder(enc);
    throw std::runtime_error("OpenH264 Initialize failed");
  }
  // I420 holds a full luma plane, then two quarter-size chroma planes: 64x48 takes 3072 + 768 +
  // 768 = 4608 bytes.
  std::vector<uint8_t> yuv(size_t(width) * height * 3 / 2);
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> out;
  for (int f = 0; f < frames; ++f) {
    // A moving gradient with some noise: large slices, within the
    // encoder's output buffer.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) yuv[size_t(y) * width + x] = uint8_t(x * 3 + y * 2 + f * 5 + (rng() & 15));
    for (size_t i = size_t(width) * height; i < yuv.size(); ++i) yuv[i] = uint8_t(128 + (rng() & 7));
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    pic.pData[0] = yuv.data();
    pic.pData[1] = yuv.data() + width * height;
    pic.pData[2] = pic.pData[1] + width * height / 4;
    pic.uiTimeStamp = f * 33;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) {
      WelsDestroySVCEncoder(enc);
      throw std::runtime_error("OpenH264 EncodeFrame failed");
    }
    // Copied out because the encoder owns the bitstream buffers and reuses them for the next
    // picture.
    std::vector<uint8_t> au;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      int size = 0;
      // The layer's NAL units lie back to back in pBsBuf, so their summed lengths give the span to
      // copy.
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    // A picture that yields no bytes adds no entry, so the result can be shorter than `frames`.
    if (!au.empty()) out.push_back(std::move(au));
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  return out;
}

}  // namespace qs::rtp::test
