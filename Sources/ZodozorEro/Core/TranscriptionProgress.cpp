/*
 * Maps a transcription state to a short label for display.
 */
#include "ZodozorEro/Core/TranscriptionProgress.h"

namespace ZodozorEro {

std::string_view description(TranscriptionState state) {
    switch (state) {
    case TranscriptionState::convertingAudio:
        return "Converting Audio";
    case TranscriptionState::transcribing:
        return "Transcribing";
    case TranscriptionState::finished:
        return "Finished";
    }
    // Reached only when the state holds a value other than the three handled cases.
    return "Unknown";
}

} // namespace ZodozorEro
