// The system's H.264 encoder, a Media Foundation transform driven synchronously: one picture in,
// everything it gives out drained before the next. Set for screen sharing: constant bitrate, low
// latency, Baseline, a key picture every fps * 10 pictures, fastest speed.
#include <windows.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "internal/agent/windows/windows.h"

namespace kr::agent::windows {
namespace {

using base::Status;

// The encoder's class, its settings interface and the codec settings, as Windows publishes them
// (mingw's headers give ICodecAPI no identifier of its own).
constexpr GUID kCodecApi = {
    0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
constexpr GUID kH264EncoderClass = {
    0x6ca50344, 0x051a, 0x4ded, {0x97, 0x79, 0xa4, 0x33, 0x05, 0x16, 0x5e, 0x35}};
constexpr GUID kRateControlMode = {
    0x1c0608e9, 0x370c, 0x4710, {0x8a, 0x58, 0xcb, 0x61, 0x81, 0xc4, 0x24, 0x23}};
constexpr GUID kMeanBitRate = {
    0xf7222374, 0x2144, 0x4815, {0xb5, 0x50, 0xa3, 0x7f, 0x8e, 0x12, 0xee, 0x52}};
constexpr GUID kGopSize = {
    0x95f31b26, 0x95a4, 0x41aa, {0x93, 0x03, 0x24, 0x6a, 0x7f, 0xc6, 0xee, 0xf1}};
constexpr GUID kForceKeyFrame = {
    0x398c1b98, 0x8353, 0x475a, {0x9e, 0xf2, 0x8f, 0x26, 0x5d, 0x26, 0x03, 0x45}};
constexpr GUID kQualityVsSpeed = {
    0x98332df8, 0x03cd, 0x476b, {0x89, 0xfa, 0x3f, 0x9e, 0x44, 0x2d, 0xec, 0x9f}};

// "NAME: HRESULT 0xXXXXXXXX".
Status HrError(const char* name, HRESULT hr) {
  // The widest text is "0x", eight digits and the terminating zero, 11 bytes, as long has 32 bits
  // on Windows. E_FAIL, for example, reads 0x80004005.
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return Status::Error(std::string(name) + ": HRESULT " + text);
}

// Owns one reference to a COM object.
template <typename T>
class Ref {
 public:
  Ref() = default;
  // A copied pointer would be released twice, once by each owner, so a Ref can be neither copied
  // nor moved.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For calls that hand back a new reference through a T**. The old reference is released first,
  // so reusing a Ref does not leak; the pointer stored through the result is adopted without an
  // AddRef.
  T** out() {
    Reset();
    return &p_;
  }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Fills the caller's `t` with a progressive, square-pixel video type. The pointer returned on
// success is to that same `t`, which keeps the ownership; the Result is there to carry the error.
base::Result<Ref<IMFMediaType>*> MediaType(Ref<IMFMediaType>& t, int w, int h, int fps,
                                           const GUID& subtype) {
  if (HRESULT hr = MFCreateMediaType(t.out()); FAILED(hr)) return HrError("MFCreateMediaType", hr);
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, subtype);
  MFSetAttributeSize(t.get(), MF_MT_FRAME_SIZE, static_cast<UINT32>(w), static_cast<UINT32>(h));
  MFSetAttributeRatio(t.get(), MF_MT_FRAME_RATE, static_cast<UINT32>(fps), 1);
  MFSetAttributeRatio(t.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
  t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  return &t;
}

// A sample with one memory buffer of `size` bytes, holding `data` when given.
base::Result<IMFSample*> NewSample(const uint8_t* data, DWORD size) {
  Ref<IMFMediaBuffer> buffer;
  if (HRESULT hr = MFCreateMemoryBuffer(size, buffer.out()); FAILED(hr)) {
    return HrError("MFCreateMemoryBuffer", hr);
  }
  // Without data the buffer keeps a current length of 0 and its full capacity, ready for the
  // encoder to write into. With data the length must be set by hand, since copying bytes does not
  // change it.
  if (data != nullptr) {
    BYTE* p = nullptr;
    if (HRESULT hr = buffer->Lock(&p, nullptr, nullptr); FAILED(hr)) return HrError("Lock", hr);
    std::memcpy(p, data, size);
    buffer->Unlock();
    buffer->SetCurrentLength(size);
  }
  IMFSample* sample = nullptr;
  if (HRESULT hr = MFCreateSample(&sample); FAILED(hr)) return HrError("MFCreateSample", hr);
  // The sample takes its own reference to the buffer, so `buffer` may release its one on return.
  // The sample itself goes to the caller with one reference, which the caller must release.
  if (HRESULT hr = sample->AddBuffer(buffer.get()); FAILED(hr)) {
    sample->Release();
    return HrError("AddBuffer", hr);
  }
  return sample;
}

class MfEncoder final : public Encoder {
 public:
  // Integer division: 30 fps gives 333,333 units of 100 ns per picture. `fps` must not be 0.
  MfEncoder(int w, int h, int fps) : Encoder(w, h), duration_(10'000'000 / fps) {}

  ~MfEncoder() override {
    // Drops whatever the transform still holds before its reference goes. The pointer is null when
    // Open failed to create the encoder.
    if (mft_.get() != nullptr) mft_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
  }

  // Must succeed once before the first picture is encoded. The order counts: low latency before
  // the types, the types before the stream info, and the streaming messages last. A failure midway
  // needs no cleanup here, since the Refs release what was made.
  Status Open(int fps, int kbps) {
    if (HRESULT hr = CoCreateInstance(kH264EncoderClass, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(mft_.out()));
        FAILED(hr)) {
      return HrError("CoCreateInstance(H264 encoder)", hr);
    }
    Ref<IMFAttributes> attributes;
    if (SUCCEEDED(mft_->GetAttributes(attributes.out()))) {
      attributes->SetUINT32(MF_LOW_LATENCY, TRUE);
    }
    // The output type first: the encoder offers input types only once it has one.
    Ref<IMFMediaType> out;
    if (auto t = MediaType(out, width(), height(), fps, MFVideoFormat_H264); !t.ok()) {
      return t.status();
    }
    // Kilobits to bits per second: 2500 becomes 2,500,000.
    out->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(kbps) * 1000);
    out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Base);
    if (HRESULT hr = mft_->SetOutputType(0, out.get(), 0); FAILED(hr)) {
      return HrError("SetOutputType", hr);
    }
    Ref<IMFMediaType> in;
    if (auto t = MediaType(in, width(), height(), fps, MFVideoFormat_NV12); !t.ok()) {
      return t.status();
    }
    if (HRESULT hr = mft_->SetInputType(0, in.get(), 0); FAILED(hr)) {
      return HrError("SetInputType", hr);
    }
    // A null codec_ marks an encoder without this interface: SetValue then returns an error, which
    // Open ignores and ForceKeyframe passes on to its caller.
    if (FAILED(mft_->QueryInterface(kCodecApi, reinterpret_cast<void**>(codec_.out())))) {
      codec_.Reset();
    }
    // Settings the encoder may not take; it encodes with its defaults then.
    (void)SetValue(kRateControlMode, eAVEncCommonRateControlMode_CBR);
    (void)SetValue(kMeanBitRate, static_cast<ULONG>(kbps) * 1000);
    (void)SetValue(kGopSize, static_cast<ULONG>(fps) * 10);
    (void)SetValue(kQualityVsSpeed, 0);
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT hr = mft_->GetOutputStreamInfo(0, &info); FAILED(hr)) {
      return HrError("GetOutputStreamInfo", hr);
    }
    // The buffer size for samples we allocate ourselves: what the encoder asks for, but at least
    // one byte per pixel, 786,432 for 1024x768.
    out_size_ = std::max<DWORD>(info.cbSize, static_cast<DWORD>(width() * height()));
    // Decides who allocates output samples. When the transform brings its own, DrainOne must pass
    // it a null sample.
    provides_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
    mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    return Status::OK();
  }

  // Marks the next picture given to the encoder as a key picture, so it has to be called before
  // that picture is encoded.
  Status ForceKeyframe() override { return SetValue(kForceKeyFrame, 1); }

 private:
  Status SetValue(const GUID& setting, ULONG value) {
    if (codec_.get() == nullptr) return Status::Error("no ICodecAPI");
    VARIANT v;
    VariantInit(&v);
    // The settings used here are all passed as unsigned 32-bit values. Such a VARIANT owns no
    // memory, so it needs no clearing.
    v.vt = VT_UI4;
    v.ulVal = value;
    if (HRESULT hr = codec_->SetValue(&setting, &v); FAILED(hr)) {
      return HrError("ICodecAPI.SetValue", hr);
    }
    return Status::OK();
  }

  // The span returned points into out_ and holds until the next call, which clears it. It is empty
  // when the encoder took the picture but gave nothing out yet.
  base::Result<std::span<const uint8_t>> EncodeNv12(std::span<const uint8_t> nv12) override {
    auto sample = NewSample(nv12.data(), static_cast<DWORD>(nv12.size()));
    if (!sample.ok()) return sample.status();
    // Times in 100 ns units, counted in pictures: the encoder's rate control needs no more.
    (*sample)->SetSampleTime(time_);
    (*sample)->SetSampleDuration(duration_);
    // Advances even if ProcessInput then fails, so the next picture still gets a later time than
    // this one.
    time_ += duration_;
    // A transform that keeps the sample takes its own reference, so ours is released right after
    // the call, whether it succeeded or not.
    const HRESULT hr = mft_->ProcessInput(0, *sample, 0);
    (*sample)->Release();
    if (FAILED(hr)) return HrError("ProcessInput", hr);
    out_.clear();
    // A picture that yields one sample takes two rounds: the first appends it and returns true,
    // the second returns false. Several samples end up joined in out_ in the order they came.
    for (;;) {
      auto more = DrainOne();
      if (!more.ok()) return more.status();
      if (!*more) break;
    }
    return std::span<const uint8_t>(out_);
  }

  // Takes one output sample into out_; false when the encoder wants more input first.
  base::Result<bool> DrainOne() {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    if (!provides_) {
      auto sample = NewSample(nullptr, out_size_);
      if (!sample.ok()) return sample.status();
      buffer.pSample = *sample;
    }
    DWORD status = 0;
    // One output buffer, for stream 0. `status` is required by the call but not used; the HRESULT
    // decides what happens.
    const HRESULT hr = mft_->ProcessOutput(0, 1, &buffer, &status);
    if (buffer.pEvents != nullptr) buffer.pEvents->Release();
    // Adopts the sample, ours or the transform's, before the result is looked at, so that every
    // return below releases it. That includes the usual end of a drain, where our freshly made
    // sample comes back unused.
    Ref<IMFSample> sample;
    *sample.out() = buffer.pSample;
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) return Status::Error("encoder stream change");
    if (FAILED(hr)) return HrError("ProcessOutput", hr);
    if (sample.get() == nullptr) return Status::Error("encoder returned no sample");
    Ref<IMFMediaBuffer> data;
    // A sample may be spread over several buffers; this gives one block that a single Lock can
    // read.
    if (HRESULT h = sample->ConvertToContiguousBuffer(data.out()); FAILED(h)) {
      return HrError("ConvertToContiguousBuffer", h);
    }
    BYTE* p = nullptr;
    DWORD length = 0;
    if (HRESULT h = data->Lock(&p, nullptr, &length); FAILED(h)) return HrError("Lock", h);
    out_.insert(out_.end(), p, p + length);
    data->Unlock();
    return true;
  }

  const LONGLONG duration_;
  // Start time of the next picture, in the units of duration_.
  LONGLONG time_ = 0;
  Ref<IMFTransform> mft_;
  Ref<ICodecAPI> codec_;
  DWORD out_size_ = 0;
  bool provides_ = false;
  std::vector<uint8_t> out_;  // the access unit of the last picture
};

}  // namespace

Status StartMediaFoundation() {
  const HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, COM already started on this thread, counts as success. RPC_E_CHANGED_MODE means the
  // thread already runs COM in another apartment mode; COM is usable then, so startup goes on.
  if (FAILED(co) && co != RPC_E_CHANGED_MODE) return HrError("CoInitializeEx", co);
  if (HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_LITE); FAILED(hr)) {
    return HrError("MFStartup", hr);
  }
  return Status::OK();
}

// StartMediaFoundation must have succeeded before. When Open fails, the half-built encoder is
// destroyed here and the caller gets the error alone.
base::Result<std::unique_ptr<Encoder>> NewMediaFoundationEncoder(int w, int h, int fps, int kbps) {
  auto e = std::make_unique<MfEncoder>(w, h, fps);
  if (Status st = e->Open(fps, kbps); !st.ok()) return st;
  return std::unique_ptr<Encoder>(std::move(e));
}

}  // namespace kr::agent::windows
