// Loading PortAudio at run time: a library that is missing, or that lacks the functions the
// capture calls, gives an error naming it and never a half-filled table.
#include <gtest/gtest.h>

#include <string>

#include "vosk/audio_library.h"

namespace tavrin::vosk {
namespace {

TEST(AudioLibrary, RefusesAMissingLibraryAndOneWithoutTheFunctions) {
  struct Case {
    std::string name;
    std::string error_start;
  };
  const Case cases[] = {
      {"libportaudio-tavrin-absent.so.2", "audio: libportaudio-tavrin-absent.so.2 not available: "},
      // Present on every machine, and holds none of PortAudio's functions.
      {"libc.so.6", "audio: libc.so.6 not available: it has no function Pa_Initialize"},
  };
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = LoadAudioLibrary(c.name);
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_TRUE(loaded.error().message.starts_with(c.error_start)) << loaded.error().message;
    }
  }
  auto absent = LoadAudioLibrary("libportaudio-tavrin-absent.so.2");
  EXPECT_NE(absent.error().message.find("cannot open shared object file"), std::string::npos)
      << absent.error().message;
}

}  // namespace
}  // namespace tavrin::vosk
