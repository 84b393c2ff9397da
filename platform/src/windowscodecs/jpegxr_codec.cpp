// JPEG XR (HD Photo) through libjxr. The library's pixel-format identifiers
// are the imaging component's own, so the file's format is reported as it
// stands (fixed point, half, float, RGBE, CMYK with alpha, n-channel, ...),
// and the pixels are handed out as the library decodes them, little-endian.
// Formats the imaging component has no identifier for (the YCC and direct
// CMYK ones) are refused when the frame is asked for. Resolution and the ICC
// profile come from the container.
//
// libjxr asserts, and may crash, on malformed input, and prints to standard
// output: every use of it runs in a child process (fork) that hands back plain
// results through shared memory, so a bad file fails its decode only. One
// child serves one image: it reads the header when the codec opens and waits
// for the codec to ask for the pixels, so an image costs one child however
// often its frame is decoded.
//
// This file is compiled apart from the platform's headers: libjxr brings
// Windows-like headers of its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include "windowscodecs/codec.h"

// After the C++ headers: the library defines function-like min and max.
#include <JXRGlue.h>
#undef min
#undef max

namespace wic {
namespace {

static_assert(sizeof(PKPixelFormatGUID) == sizeof(FormatId), "both are GUID layouts");

class Session {
 public:
  Session(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ~Session() { Close(); }

  CodecStatus Open() {
    if (Failed(CreateWS_Memory(&stream_, const_cast<std::uint8_t*>(data_), size_))) return CodecStatus::OutOfMemory;
    if (Failed(PKImageDecode_Create_WMP(&decoder_))) return CodecStatus::OutOfMemory;
    if (Failed(decoder_->Initialize(decoder_, stream_))) return CodecStatus::BadHeader;
    // Decode the alpha channel with the colour channels, whether it is a
    // plane of its own or interleaved. (With an interleaved one the library
    // keeps state its release does not free; sessions run in a child process,
    // so that goes with the child.)
    PKPixelInfo info{};
    info.pGUIDPixFmt = &decoder_->guidPixFormat;
    if (decoder_->WMP.bHasAlpha ||
        (!Failed(PixelFormatLookup(&info, LOOKUP_FORWARD)) && (info.grBit & PK_pixfmtHasAlpha) != 0)) {
      decoder_->WMP.wmiSCP.uAlphaMode = 2;
    }
    return CodecStatus::Ok;
  }

  CodecStatus ReadFrame(FrameInfo* info) {
    PKPixelFormatGUID format;
    I32 width = 0, height = 0;
    Float dpiX = 0, dpiY = 0;
    if (Failed(decoder_->GetPixelFormat(decoder_, &format)) || Failed(decoder_->GetSize(decoder_, &width, &height)) ||
        Failed(decoder_->GetResolution(decoder_, &dpiX, &dpiY))) {
      return CodecStatus::BadHeader;
    }
    if (width <= 0 || height <= 0) return CodecStatus::BadHeader;
    std::memcpy(&info->format, &format, sizeof format);
    info->width = static_cast<std::uint32_t>(width);
    info->height = static_cast<std::uint32_t>(height);
    info->dpiX = dpiX;
    info->dpiY = dpiY;
    U32 profileSize = 0;
    if (!Failed(decoder_->GetColorContext(decoder_, nullptr, &profileSize)) && profileSize != 0) {
      if (profileSize > size_) return CodecStatus::BadHeader;
      info->profile.resize(profileSize);
      if (Failed(decoder_->GetColorContext(decoder_, info->profile.data(), &profileSize))) info->profile.clear();
    }
    return CodecStatus::Ok;
  }

  CodecStatus Decode(std::uint8_t* pixels, std::size_t stride) {
    // The library reads past the end of a cut file without noticing; the
    // container says where the image data end. (The encoder tool writes alpha
    // byte counts that overshoot, so for a planar alpha only its start is
    // checked.)
    const auto endsInFile = [this](std::uint64_t offset, std::uint64_t count) { return offset + count <= size_; };
    const WmpDEMisc& misc = decoder_->WMP.wmiDEMisc;
    if (!endsInFile(misc.uImageOffset, misc.uImageByteCount) ||
        (decoder_->WMP.bHasAlpha && misc.uAlphaOffset >= size_)) {
      return CodecStatus::BadImage;
    }
    I32 width = 0, height = 0;
    if (Failed(decoder_->GetSize(decoder_, &width, &height)) || stride > 0xFFFFFFFFu) return CodecStatus::BadImage;
    PKRect rect = {0, 0, width, height};
    if (Failed(decoder_->Copy(decoder_, &rect, pixels, static_cast<U32>(stride)))) return CodecStatus::BadImage;
    return CodecStatus::Ok;
  }

 private:
  void Close() {
    if (decoder_ != nullptr) decoder_->Release(&decoder_);
    if (stream_ != nullptr) stream_->Close(&stream_);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  struct WMPStream* stream_ = nullptr;
  PKImageDecode* decoder_ = nullptr;
};

// Results a child process leaves in shared memory, followed by the profile
// or the pixels.
struct ChildReport {
  CodecStatus open;
  CodecStatus frame;
  FormatId format;
  std::uint32_t width;
  std::uint32_t height;
  double dpiX;
  double dpiY;
  std::uint64_t profileSize;
  std::uint64_t stride;  // of the pixels the parent asks for
};

// The longest a child may take for one task (the header, or the pixels).
constexpr unsigned kChildSeconds = 300;

// Anonymous shared memory, unmapped when it goes.
class SharedMemory {
 public:
  explicit SharedMemory(std::uint64_t size) : size_(size) {
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(map);
  }
  ~SharedMemory() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  std::uint8_t* get() const { return base_; }
  ChildReport* report() const { return reinterpret_cast<ChildReport*>(base_); }

 private:
  std::uint64_t size_;
  std::uint8_t* base_;
};

// One byte over the socket: a request for the pixels (parent to child) or
// "done" (child to parent). False when the other side has gone.
bool SendByte(int socket) {
  const char byte = 1;
  ssize_t sent;
  do {
    sent = send(socket, &byte, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}
bool ReceiveByte(int socket) {
  char byte = 0;
  ssize_t got;
  do {
    got = recv(socket, &byte, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == 1;
}

// The codec seen from the imaging objects. Its child process opens the
// library's decoder once, reports the header into shared memory and, each
// time the codec asks, decodes the pixels into a memory file the two share;
// it ends when the codec closes its socket. Only plain results come back.
class JpegXrCodec final : public Codec {
 public:
  JpegXrCodec(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), shared_(sizeof(ChildReport) + size) {}
  ~JpegXrCodec() override {
    if (socket_ >= 0) close(socket_);  // the child ends when it sees the socket close
    if (child_ > 0) {
      while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (pixels_ >= 0) close(pixels_);
  }

  CodecStatus Open() {
    if (shared_.get() == nullptr) return CodecStatus::OutOfMemory;
    ChildReport* report = shared_.report();
    report->open = CodecStatus::BadHeader;
    pixels_ = memfd_create("jpegxr-pixels", MFD_CLOEXEC);
    int sockets[2];
    if (pixels_ < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return CodecStatus::OutOfMemory;
    child_ = fork();
    if (child_ < 0) {
      close(sockets[0]);
      close(sockets[1]);
      return CodecStatus::OutOfMemory;
    }
    if (child_ == 0) Serve(sockets[1]);  // never returns
    close(sockets[1]);
    socket_ = sockets[0];
    // The child says it is done with the header; a child that died says nothing.
    if (!ReceiveByte(socket_)) return CodecStatus::BadHeader;
    if (report->open != CodecStatus::Ok) return report->open;
    frame_ = report->frame;
    info_.format = report->format;
    info_.width = report->width;
    info_.height = report->height;
    info_.dpiX = report->dpiX;
    info_.dpiY = report->dpiY;
    const std::uint8_t* profile = shared_.get() + sizeof(ChildReport);
    info_.profile.assign(profile, profile + report->profileSize);
    return CodecStatus::Ok;
  }

  CodecStatus ReadFrame(std::uint32_t, FrameInfo* info) override {
    if (frame_ != CodecStatus::Ok) return frame_;
    *info = info_;
    return CodecStatus::Ok;
  }

  CodecStatus Decode(std::uint32_t, std::uint8_t* pixels, std::size_t stride) override {
    const std::uint64_t bytes = std::uint64_t{stride} * info_.height;
    if (bytes > kMaxFrameBytes) return CodecStatus::TooLarge;
    if (socket_ < 0) return CodecStatus::BadImage;  // the child is gone
    ChildReport* report = shared_.report();
    report->frame = CodecStatus::BadImage;
    report->stride = stride;
    if (ftruncate(pixels_, static_cast<off_t>(bytes)) != 0) return CodecStatus::OutOfMemory;
    if (!SendByte(socket_) || !ReceiveByte(socket_)) {
      // The child died decoding (the library gave up on the data).
      close(socket_);
      socket_ = -1;
      return CodecStatus::BadImage;
    }
    if (report->frame != CodecStatus::Ok) return CodecStatus::BadImage;
    if (bytes == 0) return CodecStatus::Ok;
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, pixels_, 0);
    if (map == MAP_FAILED) return CodecStatus::OutOfMemory;
    std::memcpy(pixels, map, bytes);
    munmap(map, bytes);
    ftruncate(pixels_, 0);
    return CodecStatus::Ok;
  }

 private:
  // The child: the header, then the pixels each time they are asked for.
  [[noreturn]] void Serve(int socket) {
    // A crash of libjxr ends the child at once: the handlers it inherited
    // (a sanitizer's report, a fuzzer's crash file) belong to the parent's
    // job, which sees a failed decode only.
    for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(signal, SIG_DFL);
    // Only what it needs stays open, so that no other descriptor of the
    // parent (another child's socket, say) lives on in it.
    const int high = 10;  // above 3 and 4, so that moving one does not overwrite the other
    const int movedSocket = fcntl(socket, F_DUPFD, high);
    const int movedPixels = fcntl(pixels_, F_DUPFD, high);
    if (movedSocket < 0 || movedPixels < 0 || dup2(movedSocket, 3) < 0 || dup2(movedPixels, 4) < 0) _exit(1);
    close_range(5, ~0u, 0);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) close(null);
    }
    ChildReport* report = shared_.report();
    alarm(kChildSeconds);
    Session session(data_, size_);
    report->open = session.Open();
    if (report->open == CodecStatus::Ok) {
      FrameInfo info;
      report->frame = session.ReadFrame(&info);
      report->format = info.format;
      report->width = info.width;
      report->height = info.height;
      report->dpiX = info.dpiX;
      report->dpiY = info.dpiY;
      report->profileSize = info.profile.size() <= size_ ? info.profile.size() : 0;
      if (report->profileSize != 0) {
        std::memcpy(shared_.get() + sizeof(ChildReport), info.profile.data(), report->profileSize);
      }
    }
    alarm(0);
    if (!SendByte(3) || report->open != CodecStatus::Ok) _exit(0);
    while (ReceiveByte(3)) {
      alarm(kChildSeconds);
      const std::uint64_t bytes = std::uint64_t{report->stride} * report->height;
      void* map = bytes == 0 ? nullptr : mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, 4, 0);
      if (map != MAP_FAILED) {
        // The library decodes a stream once: each request gets a session of
        // its own.
        Session pixels(data_, size_);
        report->frame = pixels.Open() == CodecStatus::Ok
                            ? pixels.Decode(static_cast<std::uint8_t*>(map), report->stride)
                            : CodecStatus::BadImage;
        if (map != nullptr) munmap(map, bytes);
      }
      alarm(0);
      if (!SendByte(3)) break;
    }
    _exit(0);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  SharedMemory shared_;
  int pixels_ = -1;  // the memory file the child decodes the pixels into
  int socket_ = -1;  // to the child; -1 once it is gone
  pid_t child_ = -1;
  CodecStatus frame_ = CodecStatus::BadHeader;
  FrameInfo info_;
};

}  // namespace

std::unique_ptr<Codec> OpenJpegXrCodec(const std::uint8_t* data, std::size_t size, CodecStatus* status) {
  auto codec = std::make_unique<JpegXrCodec>(data, size);
  *status = codec->Open();
  if (*status != CodecStatus::Ok) return nullptr;
  return codec;
}

}  // namespace wic
