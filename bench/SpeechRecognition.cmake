parlindo_benchmark(${CMAKE_CURRENT_SOURCE_DIR}/SpeechRecognition.cpp DEPS System::Speech System::AudioTesting)
