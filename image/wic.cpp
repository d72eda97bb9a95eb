// The system's image codecs on Windows: the session and the error texts.
#include "image/wic.h"

#include <cstdio>

#include "platform/errors.h"
#include "platform/wide_text.h"

// Starts COM on this thread as multithreaded, then asks it for the codecs' factory. If the factory
// cannot be made, the constructor throws, so the destructor never runs and this session's COM
// start is undone here.
WicSession::WicSession() {
    // A thread that COM already serves in another model is served as it is.
    const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, returned when the thread already runs COM in the same model, also counts as success
    // and needs its own CoUninitialize. A thread in another model fails here, so it is left alone.
    comStarted_ = SUCCEEDED(started);
    const HRESULT made = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_PPV_ARGS(factory_.GetAddressOf()));
    if (FAILED(made)) {
        if (comStarted_) CoUninitialize();
        throw Exception("the system's image codecs are not available: " + WicErrorText(made));
    }
}

WicSession::~WicSession() {
    // The factory is released first, while COM is still up on the thread; calling CoUninitialize
    // first would leave the release with no COM to run it.
    factory_.Reset();
    if (comStarted_) CoUninitialize();
}

namespace {

// The codecs' results, which the system has no words for.
const char* CodecMeaning(HRESULT result) {
    // Returns nullptr for every other result, which sends WicErrorText to the system's text
    // instead.
    switch (result) {
        case WINCODEC_ERR_BADIMAGE: return "the image data is damaged";
        case WINCODEC_ERR_BADHEADER: return "the image header is damaged";
        case WINCODEC_ERR_BADSTREAMDATA: return "the image data is damaged";
        case WINCODEC_ERR_BADMETADATAHEADER: return "the image's metadata is damaged";
        case WINCODEC_ERR_FRAMEMISSING: return "the image has no picture";
        case WINCODEC_ERR_UNKNOWNIMAGEFORMAT: return "the image format is not recognised";
        case WINCODEC_ERR_COMPONENTNOTFOUND: return "no codec for the image format is installed";
        case WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT: return "the pixel format is not supported";
        case WINCODEC_ERR_UNSUPPORTEDOPERATION: return "the operation is not supported";
        case WINCODEC_ERR_IMAGESIZEOUTOFRANGE: return "the image size is out of range";
        case WINCODEC_ERR_VALUEOUTOFRANGE: return "a value is out of range";
        case WINCODEC_ERR_INSUFFICIENTBUFFER: return "a buffer is too small";
        case WINCODEC_ERR_STREAMREAD: return "the image cannot be read";
        case WINCODEC_ERR_STREAMWRITE: return "the image cannot be written";
        case WINCODEC_ERR_WRONGSTATE: return "a codec was used out of order";
        case WINCODEC_ERR_INTERNALERROR: return "the codec failed";
        case WINCODEC_ERR_CODECTOOMANYSCANLINES: return "too many rows were written";
        case E_FAIL: return "the codec failed";
        default: return nullptr;
    }
}

// The system's text for the result, in UTF-8 on one line, or "" when it has
// none.
std::string SystemMeaning(HRESULT result) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call stores a buffer it allocated in `text`, so the
    // pointer's address is passed in. The result is the length in wide characters, and 0 with
    // `text` left null when the system has no message.
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(result), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string meaning;
    // Utf8 may throw, so the system's buffer is freed before the exception goes on.
    try {
        meaning = Utf8(std::wstring_view(text != nullptr ? text : L"", text != nullptr ? length : 0));
    } catch (...) {
        LocalFree(text);
        throw;
    }
    if (text != nullptr) LocalFree(text);
    // A system message such as "Not implemented.\r\n" becomes "Not implemented", so that ", error
    // 0x..." can follow it on one line.
    for (char& c : meaning)
        if (c == '\r' || c == '\n') c = ' ';
    while (!meaning.empty() && (meaning.back() == ' ' || meaning.back() == '.')) meaning.pop_back();
    return meaning;
}

}  // namespace

std::string WicErrorText(HRESULT result) {
    char number[16];
    // The 16 bytes hold "0x", eight hex digits and the terminator.
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(result));
    const char* meaning = CodecMeaning(result);
    std::string text = meaning != nullptr ? meaning : SystemMeaning(result);
    if (text.empty()) return std::string("error ") + number;
    return text + ", error " + number;
}
