// The result document: the one line of XML in which lldcore reports the
// outcome of every Control call and of a failed Read,
// "<Result><ErrorCode>%d</ErrorCode><Description>...</Description></Result>".
// The code is written as a signed decimal number (hosts parse it back as
// one); the description goes in as it stands, so it must be plain text
// without markup (lldcore's own texts are).
#pragma once

#include <string>

#include "lldcore/LLDError.h"

// The document for a code and its description.
std::wstring LLDResultDocument(LLDError code, const std::wstring& description);

// Takes a result document apart: its ErrorCode and Description.  False, with
// the outputs untouched, when the text is not one (another shape, or an
// ErrorCode that is not a whole decimal number).
bool LLDParseResultDocument(const std::wstring& doc, LLDError* code, std::wstring* description);
