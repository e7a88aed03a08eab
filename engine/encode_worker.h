// An encoder on a thread of its own.
//
// The conversion loop hands frames over through a short queue and takes the finished packets
// back on its own thread, where they are counted and written as before. The encoder sees the
// same frames in the same order as when the loop calls it itself, so it makes the same packets;
// only the moment they reach the muxer moves, and the muxer orders packets by time anyway.
//
// Pictures may also come at their decoded size, to be scaled to the encoder's size here (scaling
// is the heaviest step of a downscale). The threads that would otherwise wait scale instead, each
// with a scaler of its own: the encoder scales the picture it needs next when nobody has, and the
// loop, when enough pictures wait already, scales the one it sends while it is still in its cache
// (unless it had better go on feeding a decoder's own threads). On two cores that keeps both busy
// without threads of their own for the scaling that would take turns on the cores with them; with
// more cores, scaler threads take whole pictures side by side. The encoder takes the results in
// the order they were sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "avlib/ffmpeg.h"

namespace qarv {

struct TAVOutputStream;

// Row alignment of the pictures scaled for an encoder. The MPEG-video encoders take a picture as it
// is only when its rows are as long as those of their own pictures (768 bytes at 720 wide, as with
// pictures from the library's filters); any other length makes them copy every picture first.
inline constexpr int kScaledPictureAlign = 64;

class TEncodeWorker {
public:
  // A finished packet and the output stream whose frame made it.
  struct TDone {
    AVPacket* pkt;
    AVFormatContext* file;
    TAVOutputStream* ost;
  };
  // Makes a scaler from a picture of the given size and format to the encoder's; nullptr when none
  // can be made. Called on the scaler threads.
  using TScalerMaker = std::function<SwsContext*(int width, int height, AVPixelFormat format)>;
  // What is done with a frame before it is encoded.
  enum class TPrepare {
    None,    // it has the encoder's size and format
    Scale,   // scale it to the encoder's size and format
    Repeat,  // encode the last scaled picture again, with this picture's time and flags
  };

  // The worker holds at most `depth` of the frames sent (waiting, or being scaled), and twice as
  // many scaled pictures waiting for the encoder, which are small; more make Send wait, or scale
  // a picture sent to be scaled itself. With a scaler maker the worker scales, with `scalers`
  // threads of its own beside the loop and the encoder. Throws std::system_error when no thread
  // can be made.
  TEncodeWorker(AVCodecContext* enc, size_t depth, TScalerMaker make_scaler = nullptr, int scalers = 0,
                bool loop_scales = true);
  // Drops what still waits (a stopped conversion) and joins the threads.
  ~TEncodeWorker();
  TEncodeWorker(const TEncodeWorker&) = delete;
  TEncodeWorker& operator=(const TEncodeWorker&) = delete;

  AVCodecContext* Encoder() const { return enc_; }
  // Whether Send can be asked to scale.
  bool CanScale() const { return static_cast<bool>(make_scaler_); }
  // Hands `frame`'s references over (it is left empty); nullptr asks the encoder for what it
  // still holds. Returns false when the worker has failed (see Error) and took nothing.
  bool Send(AVFrame* frame, AVFormatContext* file, TAVOutputStream* ost, TPrepare prepare = TPrepare::None);
  // Moves the packets finished so far into `out`, oldest first.
  void Take(std::deque<TDone>& out);
  // Waits until every frame handed over has been through the encoder.
  void Wait();
  // The library's error code of the first failure, 0 while none.
  int Error();

private:
  // What the encoder takes from the picture the loop sent, besides its pixels.
  struct TPictureProps {
    int64_t pts;
    int quality;
    AVPictureType pict_type;
    int interlaced_frame, top_field_first;
  };
  struct TWork {
    AVFrame* frame;  // nullptr: drain, or a picture the scaler is done with (see props)
    AVFormatContext* file;
    TAVOutputStream* ost;
    TPrepare prepare;
    bool claimed = false;       // a scaler thread has it
    bool ready = false;         // the encoder may take it
    AVFrame* scaled = nullptr;  // what the scaler made
    int error = 0;              // why the scaler made nothing
    TPictureProps props{};      // the sent picture's, kept once it is scaled
  };
  // A scaler thread's own scaler, for one input size and format.
  struct TScaler {
    SwsContext* sws = nullptr;
    int width = 0, height = 0, format = -1;
  };
  static TPictureProps PropsOf(const AVFrame* frame);
  void RunEncoder();
  void RunScaler();
  // Off the lock.
  void Encode(TWork& work);
  int Scale(TScaler& scaler, const AVFrame* src, AVFrame** out);
  // Scale, then keeps `src`'s properties in `props` and frees it.
  int ScaleAndGiveBack(TScaler& scaler, AVFrame* src, AVFrame** out, TPictureProps& props);
  // Scales the picture of a claimed element off the lock (held on entry and on return), gives the
  // decoded picture back and marks the element ready.
  void ScaleClaimed(std::unique_lock<std::mutex>& lock, TScaler& scaler, TWork& work);
  static void FreeScaler(TScaler& scaler);

  AVCodecContext* const enc_;
  const size_t depth_;
  size_t holding_ = 0;  // elements of todo_ that still hold the frame sent
  const TScalerMaker make_scaler_;
  const bool loop_scales_;  // Send scales a picture itself rather than wait for room
  std::mutex lock_;
  std::condition_variable room_;   // the loop waits for room (Send) or for the end (Wait)
  std::condition_variable work_;   // scaler threads wait for a picture to scale
  std::condition_variable ready_;  // the encoder waits for the front to be ready
  // In the order sent; the encoder takes the front once it is ready. Elements stay where they are
  // while a scaler thread works on one (a deque keeps references on push_back and pop_front).
  std::deque<TWork> todo_;
  std::deque<TDone> done_;
  AVFrame* last_scaled_ = nullptr;  // the encoder thread's, for Repeat
  TScaler send_scaler_;             // the loop's (Send's caller), for the pictures it scales itself
  bool busy_ = false;
  bool quit_ = false;
  int error_ = 0;
  std::thread encoder_;
  std::vector<std::thread> scalers_;
};

}  // namespace qarv
