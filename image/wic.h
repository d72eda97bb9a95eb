// The system's image codecs on Windows (the Windows Imaging Component), as
// the PNG reader and writer use them: a session that holds the codecs' factory,
// and the text of their errors. Windows only; the codecs and COM are
// system libraries (windowscodecs, ole32), so nothing travels with the .exe.
#pragma once

#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <string>

using Microsoft::WRL::ComPtr;

// COM set up on this thread, and the factory that makes decoders, encoders and
// streams, for as long as the session lives. Everything made from the factory
// must be released before the session ends. Throws Exception when the codecs
// cannot be had.
class WicSession {
public:
    WicSession();
    ~WicSession();
    WicSession(const WicSession&) = delete;
    WicSession& operator=(const WicSession&) = delete;

    IWICImagingFactory* Factory() const { return factory_.Get(); }

private:
    bool comStarted_ = false;  // this session's CoInitializeEx succeeded and must be undone
    ComPtr<IWICImagingFactory> factory_;
};

// What a failed call's result means, with its number: "the image data is
// damaged, error 0x88982F60". The codecs' own results in our words, others
// as the system words them.
std::string WicErrorText(HRESULT result);

