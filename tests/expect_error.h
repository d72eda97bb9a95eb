// What a call raised, as one line of text that a test compares whole: the
// error's class, for an image refused its cause, and its message.
//
//   EXPECT_EQ(ErrorOf([&] { bitmap.LoadFromMemory(...); }),
//             InvalidGraphicError(GraphicCause::NotAnImage));
//
// A call that returns gives "no error"; anything that is not one of ours
// gives "other <type>: <message>", which no expectation matches.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "packet/packet.h"
#include "platform/errors.h"

inline const char* GraphicCauseName(GraphicCause cause) {
    switch (cause) {
        case GraphicCause::NotAnImage: return "NotAnImage";
        case GraphicCause::UnsupportedHeader: return "UnsupportedHeader";
        case GraphicCause::UnsupportedDepth: return "UnsupportedDepth";
        case GraphicCause::UnsupportedCompression: return "UnsupportedCompression";
        case GraphicCause::UnsupportedTopDownRuns: return "UnsupportedTopDownRuns";
        case GraphicCause::MalformedHeader: return "MalformedHeader";
        case GraphicCause::MalformedDataOffset: return "MalformedDataOffset";
        case GraphicCause::MalformedData: return "MalformedData";
        case GraphicCause::TooLarge: return "TooLarge";
        case GraphicCause::NoWholeFrame: return "NoWholeFrame";
    }
    return "unknown cause";
}

// "EInvalidGraphic (<cause>): <message>", as ErrorOf gives it.
inline std::string InvalidGraphicError(GraphicCause cause, const std::string& message = kMsgInvalidBitmap) {
    return std::string("EInvalidGraphic (") + GraphicCauseName(cause) + "): " + message;
}

template <typename Call>
std::string ErrorOf(Call&& call) {
    auto line = [](const char* name, const std::exception& e) { return std::string(name) + ": " + e.what(); };
    try {
        call();
        return "no error";
    } catch (const EInvalidGraphic& e) {
        return InvalidGraphicError(e.Cause(), e.what());
    } catch (const EInvalidPacket& e) {
        return line("EInvalidPacket", e);
    } catch (const EConvertError& e) {
        return line("EConvertError", e);
    } catch (const EFOpenError& e) {
        return line("EFOpenError", e);
    } catch (const EFCreateError& e) {
        return line("EFCreateError", e);
    } catch (const EReadError& e) {
        return line("EReadError", e);
    } catch (const EWriteError& e) {
        return line("EWriteError", e);
    } catch (const std::exception& e) {
        return std::string("other ") + typeid(e).name() + ": " + e.what();
    }
}
