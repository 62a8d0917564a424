#pragma once
// Small JSON helpers over reply and request texts: read values by dotted
// path, build bodies in place. Every call parses its text anew and keeps
// nothing; no exception leaves them. Results: 1 success, -1 no parse or no
// value of the asked kind, -2 an argument is missing, -4 the result does not
// fit.
#include <cstddef>
#include <cstdint>

namespace plugins::secure {

int sdsc_JsonGetString(const char* json, const char* path, std::size_t size, char* out);
int sdsc_JsonGetInt(const char* json, const char* path, std::int32_t* out);
int sdsc_JsonGetBool(const char* json, const char* path, std::uint8_t* out);
int sdsc_JsonGetArrayCount(const char* json, const char* path, std::int32_t* out);
// Text elements are written into fields of `size` bytes.
int sdsc_JsonGetArrayString(const char* json, const char* path, int index, std::size_t size, char* out);
int sdsc_JsonGetArrayNumber(const char* json, const char* path, int index, double* out);
int sdsc_JsonGetArrayItemString(const char* json, const char* path, const char* member, int index,
                                std::size_t size, char* out);
int sdsc_JsonGetArrayItemInt(const char* json, const char* path, const char* member, int index,
                             std::int32_t* out);
int sdsc_JsonGetArrayItemBool(const char* json, const char* path, const char* member, int index,
                              std::uint8_t* out);
// `length` receives the serialised length even when it does not fit.
int sdsc_JsonGetText(const char* json, const char* path, std::size_t* length, std::size_t size, char* out);
int sdsc_JsonRootArrayCount(const char* json, std::int32_t* out);
int sdsc_JsonRootArrayGetText(const char* json, int index, const char* member, std::size_t* length,
                              std::size_t size, char* out);
int sdsc_JsonRootArrayGetString(const char* json, int index, const char* member, std::size_t* length,
                                std::size_t size, char* out);
int sdsc_JsonRootArrayGetInt(const char* json, int index, const char* member, std::int32_t* out);
int sdsc_JsonRootArrayGetBool(const char* json, int index, const char* member, std::uint8_t* out);

int sdsc_JsonSetString(char* buffer, std::size_t size, const char* name, std::size_t max_length,
                       const char* value);
int sdsc_JsonSetNumber(char* buffer, std::size_t size, const char* name, double value);
int sdsc_JsonSetBool(char* buffer, std::size_t size, const char* name, int flag);
int sdsc_JsonSetObject(char* buffer, std::size_t size, const char* name, const char* json);
int sdsc_JsonDotSetString(char* buffer, std::size_t size, const char* path, const char* value);
int sdsc_JsonDotSetNumber(char* buffer, std::size_t size, const char* path, double value);
int sdsc_JsonDotSetBool(char* buffer, std::size_t size, const char* path, int flag);
int sdsc_JsonSetStringArray(char* buffer, std::size_t size, const char* name, int count, const char* const* texts);
int sdsc_JsonDotSetObjectArray(char* buffer, std::size_t size, const char* path, int count,
                               const char* const* texts);

}  // namespace plugins::secure
