// The cJSON functions that libkelo_remote.so exports under their own names. Each forwarder calls
// the function of the same name in libcjson, found when the library loads by looking it up in
// libcjson itself (dlopen of its soname, then dlsym on that handle), so a forwarder never calls
// itself. The list follows the installed cJSON.h; regenerate it when cJSON's interface changes.
#include <cjson/cJSON.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "kelo_export.h"

#ifndef KELO_CJSON_SONAME
// Can be set from the build. It has to be a string literal, because the error messages below join
// it to their text at compile time.
#define KELO_CJSON_SONAME "libcjson.so.1"
#endif

namespace {

// One pointer for each exported function, typed from cJSON.h by decltype, so a signature changed
// in the header changes the slot too. LoadTable either fills the whole table or ends the process,
// which is why the forwarders call through it without a null test. A new function needs three
// entries: a field here, a Resolve line and a forwarder.
struct CjsonTable {
  // The leading :: names the global function. Without it the name would mean the function before
  // the field is declared and the field afterwards, which C++ does not allow within a class.
  decltype(&::cJSON_Version) cJSON_Version = nullptr;
  decltype(&::cJSON_InitHooks) cJSON_InitHooks = nullptr;
  decltype(&::cJSON_Parse) cJSON_Parse = nullptr;
  decltype(&::cJSON_ParseWithLength) cJSON_ParseWithLength = nullptr;
  decltype(&::cJSON_ParseWithOpts) cJSON_ParseWithOpts = nullptr;
  decltype(&::cJSON_ParseWithLengthOpts) cJSON_ParseWithLengthOpts = nullptr;
  decltype(&::cJSON_Print) cJSON_Print = nullptr;
  decltype(&::cJSON_PrintUnformatted) cJSON_PrintUnformatted = nullptr;
  decltype(&::cJSON_PrintBuffered) cJSON_PrintBuffered = nullptr;
  decltype(&::cJSON_PrintPreallocated) cJSON_PrintPreallocated = nullptr;
  decltype(&::cJSON_Delete) cJSON_Delete = nullptr;
  decltype(&::cJSON_GetArraySize) cJSON_GetArraySize = nullptr;
  decltype(&::cJSON_GetArrayItem) cJSON_GetArrayItem = nullptr;
  decltype(&::cJSON_GetObjectItem) cJSON_GetObjectItem = nullptr;
  decltype(&::cJSON_GetObjectItemCaseSensitive) cJSON_GetObjectItemCaseSensitive = nullptr;
  decltype(&::cJSON_HasObjectItem) cJSON_HasObjectItem = nullptr;
  decltype(&::cJSON_GetErrorPtr) cJSON_GetErrorPtr = nullptr;
  decltype(&::cJSON_GetStringValue) cJSON_GetStringValue = nullptr;
  decltype(&::cJSON_GetNumberValue) cJSON_GetNumberValue = nullptr;
  decltype(&::cJSON_IsInvalid) cJSON_IsInvalid = nullptr;
  decltype(&::cJSON_IsFalse) cJSON_IsFalse = nullptr;
  decltype(&::cJSON_IsTrue) cJSON_IsTrue = nullptr;
  decltype(&::cJSON_IsBool) cJSON_IsBool = nullptr;
  decltype(&::cJSON_IsNull) cJSON_IsNull = nullptr;
  decltype(&::cJSON_IsNumber) cJSON_IsNumber = nullptr;
  decltype(&::cJSON_IsString) cJSON_IsString = nullptr;
  decltype(&::cJSON_IsArray) cJSON_IsArray = nullptr;
  decltype(&::cJSON_IsObject) cJSON_IsObject = nullptr;
  decltype(&::cJSON_IsRaw) cJSON_IsRaw = nullptr;
  decltype(&::cJSON_CreateNull) cJSON_CreateNull = nullptr;
  decltype(&::cJSON_CreateTrue) cJSON_CreateTrue = nullptr;
  decltype(&::cJSON_CreateFalse) cJSON_CreateFalse = nullptr;
  decltype(&::cJSON_CreateBool) cJSON_CreateBool = nullptr;
  decltype(&::cJSON_CreateNumber) cJSON_CreateNumber = nullptr;
  decltype(&::cJSON_CreateString) cJSON_CreateString = nullptr;
  decltype(&::cJSON_CreateRaw) cJSON_CreateRaw = nullptr;
  decltype(&::cJSON_CreateArray) cJSON_CreateArray = nullptr;
  decltype(&::cJSON_CreateObject) cJSON_CreateObject = nullptr;
  decltype(&::cJSON_CreateStringReference) cJSON_CreateStringReference = nullptr;
  decltype(&::cJSON_CreateObjectReference) cJSON_CreateObjectReference = nullptr;
  decltype(&::cJSON_CreateArrayReference) cJSON_CreateArrayReference = nullptr;
  decltype(&::cJSON_CreateIntArray) cJSON_CreateIntArray = nullptr;
  decltype(&::cJSON_CreateFloatArray) cJSON_CreateFloatArray = nullptr;
  decltype(&::cJSON_CreateDoubleArray) cJSON_CreateDoubleArray = nullptr;
  decltype(&::cJSON_CreateStringArray) cJSON_CreateStringArray = nullptr;
  decltype(&::cJSON_AddItemToArray) cJSON_AddItemToArray = nullptr;
  decltype(&::cJSON_AddItemToObject) cJSON_AddItemToObject = nullptr;
  decltype(&::cJSON_AddItemToObjectCS) cJSON_AddItemToObjectCS = nullptr;
  decltype(&::cJSON_AddItemReferenceToArray) cJSON_AddItemReferenceToArray = nullptr;
  decltype(&::cJSON_AddItemReferenceToObject) cJSON_AddItemReferenceToObject = nullptr;
  decltype(&::cJSON_DetachItemViaPointer) cJSON_DetachItemViaPointer = nullptr;
  decltype(&::cJSON_DetachItemFromArray) cJSON_DetachItemFromArray = nullptr;
  decltype(&::cJSON_DeleteItemFromArray) cJSON_DeleteItemFromArray = nullptr;
  decltype(&::cJSON_DetachItemFromObject) cJSON_DetachItemFromObject = nullptr;
  decltype(&::cJSON_DetachItemFromObjectCaseSensitive) cJSON_DetachItemFromObjectCaseSensitive = nullptr;
  decltype(&::cJSON_DeleteItemFromObject) cJSON_DeleteItemFromObject = nullptr;
  decltype(&::cJSON_DeleteItemFromObjectCaseSensitive) cJSON_DeleteItemFromObjectCaseSensitive = nullptr;
  decltype(&::cJSON_InsertItemInArray) cJSON_InsertItemInArray = nullptr;
  decltype(&::cJSON_ReplaceItemViaPointer) cJSON_ReplaceItemViaPointer = nullptr;
  decltype(&::cJSON_ReplaceItemInArray) cJSON_ReplaceItemInArray = nullptr;
  decltype(&::cJSON_ReplaceItemInObject) cJSON_ReplaceItemInObject = nullptr;
  decltype(&::cJSON_ReplaceItemInObjectCaseSensitive) cJSON_ReplaceItemInObjectCaseSensitive = nullptr;
  decltype(&::cJSON_Duplicate) cJSON_Duplicate = nullptr;
  decltype(&::cJSON_Compare) cJSON_Compare = nullptr;
  decltype(&::cJSON_Minify) cJSON_Minify = nullptr;
  decltype(&::cJSON_AddNullToObject) cJSON_AddNullToObject = nullptr;
  decltype(&::cJSON_AddTrueToObject) cJSON_AddTrueToObject = nullptr;
  decltype(&::cJSON_AddFalseToObject) cJSON_AddFalseToObject = nullptr;
  decltype(&::cJSON_AddBoolToObject) cJSON_AddBoolToObject = nullptr;
  decltype(&::cJSON_AddNumberToObject) cJSON_AddNumberToObject = nullptr;
  decltype(&::cJSON_AddStringToObject) cJSON_AddStringToObject = nullptr;
  decltype(&::cJSON_AddRawToObject) cJSON_AddRawToObject = nullptr;
  decltype(&::cJSON_AddObjectToObject) cJSON_AddObjectToObject = nullptr;
  decltype(&::cJSON_AddArrayToObject) cJSON_AddArrayToObject = nullptr;
  // cJSON_SetNumberValue is a macro that expands to a call of this helper, so callers need the
  // symbol even if they never write its name.
  decltype(&::cJSON_SetNumberHelper) cJSON_SetNumberHelper = nullptr;
  decltype(&::cJSON_SetValuestring) cJSON_SetValuestring = nullptr;
  decltype(&::cJSON_malloc) cJSON_malloc = nullptr;
  decltype(&::cJSON_free) cJSON_free = nullptr;
};

// The object file that holds this library's own code.
void* OwnObjectBase() {
  // Zeroed so that a failed dladdr gives a null base instead of a stray value.
  Dl_info info{};
  // This function has internal linkage, so its address lies in this library. The address of an
  // exported cJSON name could be bound to another library's copy and would then identify the wrong
  // object.
  dladdr(reinterpret_cast<void*>(&OwnObjectBase), &info);
  return info.dli_fbase;
}

// Looks one name up in libcjson and refuses an address inside this library (a forwarder).
template <typename Fn>
void Resolve(void* handle, const char* name, Fn /*declared*/, Fn* slot) {
  // Fn is deduced from the declared function and from the slot, and the two must agree, so a slot
  // of another type does not compile. The declared address itself goes unused, since it may be
  // that of our own forwarder. dlsym on a handle searches that library and its dependencies, not
  // the global scope.
  void* found = dlsym(handle, name);
  Dl_info info{};
  // Three cases are refused: the name is missing, the address lies in no loaded object, or it lies
  // in this library. In the last case the forwarder would call itself until the stack ran out.
  if (!found || dladdr(found, &info) == 0 || info.dli_fbase == OwnObjectBase()) {
    std::fprintf(stderr, "kelo_remote: cannot resolve %s in " KELO_CJSON_SONAME "\n", name);
    // A null slot would only move the crash to some later call, where the missing name would no
    // longer be known.
    std::abort();
  }
  *slot = reinterpret_cast<Fn>(found);
}

// A libcjson that lacks even one of the names ends the process, whether or not anybody calls that
// function. The library found at run time therefore has to offer at least the functions listed
// here.
CjsonTable LoadTable() {
  CjsonTable table;
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so a copy that the
  // host program loaded is shared, together with its hooks and error position.
  void* handle = dlopen(KELO_CJSON_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  // Loads it when it was not there yet. RTLD_NOW makes unresolved symbols fail here and not at a
  // later call, and RTLD_LOCAL keeps libcjson's names out of the scope where libraries loaded
  // later look theirs up.
  if (!handle) handle = dlopen(KELO_CJSON_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror describes the most recent failure, so the text explains the second dlopen and not
    // the probe before it.
    std::fprintf(stderr, "kelo_remote: cannot load " KELO_CJSON_SONAME ": %s\n", dlerror());
    std::abort();
  }
  // The handle stays open for the life of the process.
  Resolve(handle, "cJSON_Version", &::cJSON_Version, &table.cJSON_Version);
  // The string decides what is looked up and the last argument where it is stored. The type check
  // catches a mix-up only between functions whose signatures differ.
  Resolve(handle, "cJSON_InitHooks", &::cJSON_InitHooks, &table.cJSON_InitHooks);
  Resolve(handle, "cJSON_Parse", &::cJSON_Parse, &table.cJSON_Parse);
  Resolve(handle, "cJSON_ParseWithLength", &::cJSON_ParseWithLength, &table.cJSON_ParseWithLength);
  Resolve(handle, "cJSON_ParseWithOpts", &::cJSON_ParseWithOpts, &table.cJSON_ParseWithOpts);
  Resolve(handle, "cJSON_ParseWithLengthOpts", &::cJSON_ParseWithLengthOpts,
          &table.cJSON_ParseWithLengthOpts);
  Resolve(handle, "cJSON_Print", &::cJSON_Print, &table.cJSON_Print);
  Resolve(handle, "cJSON_PrintUnformatted", &::cJSON_PrintUnformatted, &table.cJSON_PrintUnformatted);
  Resolve(handle, "cJSON_PrintBuffered", &::cJSON_PrintBuffered, &table.cJSON_PrintBuffered);
  Resolve(handle, "cJSON_PrintPreallocated", &::cJSON_PrintPreallocated, &table.cJSON_PrintPreallocated);
  Resolve(handle, "cJSON_Delete", &::cJSON_Delete, &table.cJSON_Delete);
  Resolve(handle, "cJSON_GetArraySize", &::cJSON_GetArraySize, &table.cJSON_GetArraySize);
  Resolve(handle, "cJSON_GetArrayItem", &::cJSON_GetArrayItem, &table.cJSON_GetArrayItem);
  Resolve(handle, "cJSON_GetObjectItem", &::cJSON_GetObjectItem, &table.cJSON_GetObjectItem);
  Resolve(handle, "cJSON_GetObjectItemCaseSensitive", &::cJSON_GetObjectItemCaseSensitive,
          &table.cJSON_GetObjectItemCaseSensitive);
  Resolve(handle, "cJSON_HasObjectItem", &::cJSON_HasObjectItem, &table.cJSON_HasObjectItem);
  Resolve(handle, "cJSON_GetErrorPtr", &::cJSON_GetErrorPtr, &table.cJSON_GetErrorPtr);
  Resolve(handle, "cJSON_GetStringValue", &::cJSON_GetStringValue, &table.cJSON_GetStringValue);
  Resolve(handle, "cJSON_GetNumberValue", &::cJSON_GetNumberValue, &table.cJSON_GetNumberValue);
  // The type tests down to cJSON_IsRaw share one signature, so only the spelling keeps them apart:
  // "cJSON_IsFalse" stored in the slot of cJSON_IsTrue would compile and give wrong answers.
  Resolve(handle, "cJSON_IsInvalid", &::cJSON_IsInvalid, &table.cJSON_IsInvalid);
  Resolve(handle, "cJSON_IsFalse", &::cJSON_IsFalse, &table.cJSON_IsFalse);
  Resolve(handle, "cJSON_IsTrue", &::cJSON_IsTrue, &table.cJSON_IsTrue);
  Resolve(handle, "cJSON_IsBool", &::cJSON_IsBool, &table.cJSON_IsBool);
  Resolve(handle, "cJSON_IsNull", &::cJSON_IsNull, &table.cJSON_IsNull);
  Resolve(handle, "cJSON_IsNumber", &::cJSON_IsNumber, &table.cJSON_IsNumber);
  Resolve(handle, "cJSON_IsString", &::cJSON_IsString, &table.cJSON_IsString);
  Resolve(handle, "cJSON_IsArray", &::cJSON_IsArray, &table.cJSON_IsArray);
  Resolve(handle, "cJSON_IsObject", &::cJSON_IsObject, &table.cJSON_IsObject);
  Resolve(handle, "cJSON_IsRaw", &::cJSON_IsRaw, &table.cJSON_IsRaw);
  Resolve(handle, "cJSON_CreateNull", &::cJSON_CreateNull, &table.cJSON_CreateNull);
  Resolve(handle, "cJSON_CreateTrue", &::cJSON_CreateTrue, &table.cJSON_CreateTrue);
  Resolve(handle, "cJSON_CreateFalse", &::cJSON_CreateFalse, &table.cJSON_CreateFalse);
  Resolve(handle, "cJSON_CreateBool", &::cJSON_CreateBool, &table.cJSON_CreateBool);
  Resolve(handle, "cJSON_CreateNumber", &::cJSON_CreateNumber, &table.cJSON_CreateNumber);
  Resolve(handle, "cJSON_CreateString", &::cJSON_CreateString, &table.cJSON_CreateString);
  Resolve(handle, "cJSON_CreateRaw", &::cJSON_CreateRaw, &table.cJSON_CreateRaw);
  Resolve(handle, "cJSON_CreateArray", &::cJSON_CreateArray, &table.cJSON_CreateArray);
  Resolve(handle, "cJSON_CreateObject", &::cJSON_CreateObject, &table.cJSON_CreateObject);
  Resolve(handle, "cJSON_CreateStringReference", &::cJSON_CreateStringReference,
          &table.cJSON_CreateStringReference);
  Resolve(handle, "cJSON_CreateObjectReference", &::cJSON_CreateObjectReference,
          &table.cJSON_CreateObjectReference);
  Resolve(handle, "cJSON_CreateArrayReference", &::cJSON_CreateArrayReference,
          &table.cJSON_CreateArrayReference);
  Resolve(handle, "cJSON_CreateIntArray", &::cJSON_CreateIntArray, &table.cJSON_CreateIntArray);
  Resolve(handle, "cJSON_CreateFloatArray", &::cJSON_CreateFloatArray, &table.cJSON_CreateFloatArray);
  Resolve(handle, "cJSON_CreateDoubleArray", &::cJSON_CreateDoubleArray, &table.cJSON_CreateDoubleArray);
  Resolve(handle, "cJSON_CreateStringArray", &::cJSON_CreateStringArray, &table.cJSON_CreateStringArray);
  Resolve(handle, "cJSON_AddItemToArray", &::cJSON_AddItemToArray, &table.cJSON_AddItemToArray);
  Resolve(handle, "cJSON_AddItemToObject", &::cJSON_AddItemToObject, &table.cJSON_AddItemToObject);
  Resolve(handle, "cJSON_AddItemToObjectCS", &::cJSON_AddItemToObjectCS, &table.cJSON_AddItemToObjectCS);
  Resolve(handle, "cJSON_AddItemReferenceToArray", &::cJSON_AddItemReferenceToArray,
          &table.cJSON_AddItemReferenceToArray);
  Resolve(handle, "cJSON_AddItemReferenceToObject", &::cJSON_AddItemReferenceToObject,
          &table.cJSON_AddItemReferenceToObject);
  Resolve(handle, "cJSON_DetachItemViaPointer", &::cJSON_DetachItemViaPointer,
          &table.cJSON_DetachItemViaPointer);
  Resolve(handle, "cJSON_DetachItemFromArray", &::cJSON_DetachItemFromArray,
          &table.cJSON_DetachItemFromArray);
  Resolve(handle, "cJSON_DeleteItemFromArray", &::cJSON_DeleteItemFromArray,
          &table.cJSON_DeleteItemFromArray);
  // The plain and CaseSensitive forms have the same type as well; a swapped pair would show only
  // with keys that differ in case.
  Resolve(handle, "cJSON_DetachItemFromObject", &::cJSON_DetachItemFromObject,
          &table.cJSON_DetachItemFromObject);
  Resolve(handle, "cJSON_DetachItemFromObjectCaseSensitive", &::cJSON_DetachItemFromObjectCaseSensitive,
          &table.cJSON_DetachItemFromObjectCaseSensitive);
  Resolve(handle, "cJSON_DeleteItemFromObject", &::cJSON_DeleteItemFromObject,
          &table.cJSON_DeleteItemFromObject);
  Resolve(handle, "cJSON_DeleteItemFromObjectCaseSensitive", &::cJSON_DeleteItemFromObjectCaseSensitive,
          &table.cJSON_DeleteItemFromObjectCaseSensitive);
  Resolve(handle, "cJSON_InsertItemInArray", &::cJSON_InsertItemInArray, &table.cJSON_InsertItemInArray);
  Resolve(handle, "cJSON_ReplaceItemViaPointer", &::cJSON_ReplaceItemViaPointer,
          &table.cJSON_ReplaceItemViaPointer);
  Resolve(handle, "cJSON_ReplaceItemInArray", &::cJSON_ReplaceItemInArray, &table.cJSON_ReplaceItemInArray);
  Resolve(handle, "cJSON_ReplaceItemInObject", &::cJSON_ReplaceItemInObject,
          &table.cJSON_ReplaceItemInObject);
  Resolve(handle, "cJSON_ReplaceItemInObjectCaseSensitive", &::cJSON_ReplaceItemInObjectCaseSensitive,
          &table.cJSON_ReplaceItemInObjectCaseSensitive);
  Resolve(handle, "cJSON_Duplicate", &::cJSON_Duplicate, &table.cJSON_Duplicate);
  Resolve(handle, "cJSON_Compare", &::cJSON_Compare, &table.cJSON_Compare);
  Resolve(handle, "cJSON_Minify", &::cJSON_Minify, &table.cJSON_Minify);
  Resolve(handle, "cJSON_AddNullToObject", &::cJSON_AddNullToObject, &table.cJSON_AddNullToObject);
  Resolve(handle, "cJSON_AddTrueToObject", &::cJSON_AddTrueToObject, &table.cJSON_AddTrueToObject);
  Resolve(handle, "cJSON_AddFalseToObject", &::cJSON_AddFalseToObject, &table.cJSON_AddFalseToObject);
  Resolve(handle, "cJSON_AddBoolToObject", &::cJSON_AddBoolToObject, &table.cJSON_AddBoolToObject);
  Resolve(handle, "cJSON_AddNumberToObject", &::cJSON_AddNumberToObject, &table.cJSON_AddNumberToObject);
  Resolve(handle, "cJSON_AddStringToObject", &::cJSON_AddStringToObject, &table.cJSON_AddStringToObject);
  Resolve(handle, "cJSON_AddRawToObject", &::cJSON_AddRawToObject, &table.cJSON_AddRawToObject);
  Resolve(handle, "cJSON_AddObjectToObject", &::cJSON_AddObjectToObject, &table.cJSON_AddObjectToObject);
  Resolve(handle, "cJSON_AddArrayToObject", &::cJSON_AddArrayToObject, &table.cJSON_AddArrayToObject);
  Resolve(handle, "cJSON_SetNumberHelper", &::cJSON_SetNumberHelper, &table.cJSON_SetNumberHelper);
  Resolve(handle, "cJSON_SetValuestring", &::cJSON_SetValuestring, &table.cJSON_SetValuestring);
  // Taken from the same handle as the parse and print functions, so memory goes back to the
  // allocator that supplied it.
  Resolve(handle, "cJSON_malloc", &::cJSON_malloc, &table.cJSON_malloc);
  Resolve(handle, "cJSON_free", &::cJSON_free, &table.cJSON_free);
  return table;
}

// Resolved on first use (the load-time constructor below makes that first use happen at load).
const CjsonTable& Table() {
  // C++ runs this initialisation once: threads that arrive meanwhile wait for it, and later calls
  // only read. A forwarder called before the constructor below has run, for instance from another
  // library's constructor, fills the table itself.
  static const CjsonTable table = LoadTable();
  return table;
}

// A missing library or name thus stops the program while this library loads, and not at the first
// JSON call, which might come much later.
__attribute__((constructor)) void ResolveCjsonAtLoad() { Table(); }

}  // namespace

extern "C" {

// The call has to go through Table(): a bare cJSON_Version() here would be this very function. The
// text comes from the libcjson in the process, so it can differ from the version macros of the
// header used in the build.
KELO_API const char* cJSON_Version(void) { return Table().cJSON_Version(); }
// Hooks are global to libcjson, so they change the allocator for every user of that copy in the
// process. Null restores malloc and free. They should be set before any tree exists, because
// memory has to be freed by the allocator it came from.
KELO_API void cJSON_InitHooks(cJSON_Hooks* hooks) { Table().cJSON_InitHooks(hooks); }
// Null means the text could not be parsed. Otherwise the caller owns the tree and releases it with
// cJSON_Delete; the other three parse functions follow the same rule.
KELO_API cJSON* cJSON_Parse(const char* value) { return Table().cJSON_Parse(value); }
// buffer_length bounds the read, so the text needs no terminating zero.
KELO_API cJSON* cJSON_ParseWithLength(const char* value, size_t buffer_length) {
  return Table().cJSON_ParseWithLength(value, buffer_length);
}
// With require_null_terminated at 0, text after the value is accepted, so [1]x parses; with 1 it
// fails. return_parse_end may be null; otherwise it receives the place where parsing stopped.
KELO_API cJSON* cJSON_ParseWithOpts(const char* value, const char** return_parse_end,
                                    cJSON_bool require_null_terminated) {
  return Table().cJSON_ParseWithOpts(value, return_parse_end, require_null_terminated);
}
// When require_null_terminated is set, buffer_length has to count the terminating zero too,
// because it is looked for within that length: [1] passes with 4 and fails with 3.
KELO_API cJSON* cJSON_ParseWithLengthOpts(const char* value, size_t buffer_length,
                                          const char** return_parse_end, cJSON_bool require_null_terminated) {
  return Table().cJSON_ParseWithLengthOpts(value, buffer_length, return_parse_end, require_null_terminated);
}
// libcjson allocates the text and the caller releases it with cJSON_free. The same holds for
// cJSON_PrintUnformatted and cJSON_PrintBuffered. Null means failure.
KELO_API char* cJSON_Print(const cJSON* item) { return Table().cJSON_Print(item); }
KELO_API char* cJSON_PrintUnformatted(const cJSON* item) { return Table().cJSON_PrintUnformatted(item); }
// prebuffer is a first guess at the size: one that is too small costs a reallocation, but the text
// still comes out whole. fmt 0 gives the compact form.
KELO_API char* cJSON_PrintBuffered(const cJSON* item, int prebuffer, cJSON_bool fmt) {
  return Table().cJSON_PrintBuffered(item, prebuffer, fmt);
}
// Writes into the caller's buffer and returns 0 when it does not fit; the buffer's content is then
// not usable. cJSON's size estimate is not exact, so the buffer needs a few bytes to spare.
KELO_API cJSON_bool cJSON_PrintPreallocated(cJSON* item, char* buffer, const int length,
                                            const cJSON_bool format) {
  return Table().cJSON_PrintPreallocated(item, buffer, length, format);
}
// Frees the item, its children and the siblings that follow it, so an item still inside a tree has
// to be detached first. Null is accepted.
KELO_API void cJSON_Delete(cJSON* item) { Table().cJSON_Delete(item); }
// Counts by walking the list, so a loop that calls this or cJSON_GetArrayItem for each index takes
// quadratic time.
KELO_API int cJSON_GetArraySize(const cJSON* array) { return Table().cJSON_GetArraySize(array); }
// Null for a negative index or one past the end. The item still belongs to the array and must not
// be deleted by the caller.
KELO_API cJSON* cJSON_GetArrayItem(const cJSON* array, int index) {
  return Table().cJSON_GetArrayItem(array, index);
}
// Compares keys without regard to case, so a search for "id" returns "ID" if that entry comes
// first. The item stays owned by the object.
KELO_API cJSON* cJSON_GetObjectItem(const cJSON* const object, const char* const string) {
  return Table().cJSON_GetObjectItem(object, string);
}
KELO_API cJSON* cJSON_GetObjectItemCaseSensitive(const cJSON* const object, const char* const string) {
  return Table().cJSON_GetObjectItemCaseSensitive(object, string);
}
// Follows cJSON_GetObjectItem, so the case of the key is ignored here as well.
KELO_API cJSON_bool cJSON_HasObjectItem(const cJSON* object, const char* string) {
  return Table().cJSON_HasObjectItem(object, string);
}
// Points into the text of the last failed parse and is of use only while that text exists.
// libcjson keeps one such position, so a parse by any other user of the same copy, on any thread,
// can overwrite it.
KELO_API const char* cJSON_GetErrorPtr(void) { return Table().cJSON_GetErrorPtr(); }
// Gives the item's own text, not a copy: it must not be freed and is gone once the item is
// deleted. Null when the item is not a string.
KELO_API char* cJSON_GetStringValue(const cJSON* const item) { return Table().cJSON_GetStringValue(item); }
// Gives NaN for an item that is not a number. NaN is unequal even to itself, so test with
// cJSON_IsNumber first or with isnan.
KELO_API double cJSON_GetNumberValue(const cJSON* const item) { return Table().cJSON_GetNumberValue(item); }
// These tests return 0 for a null item, so the result of a lookup can be passed in without a check
// of its own.
KELO_API cJSON_bool cJSON_IsInvalid(const cJSON* const item) { return Table().cJSON_IsInvalid(item); }
KELO_API cJSON_bool cJSON_IsFalse(const cJSON* const item) { return Table().cJSON_IsFalse(item); }
KELO_API cJSON_bool cJSON_IsTrue(const cJSON* const item) { return Table().cJSON_IsTrue(item); }
KELO_API cJSON_bool cJSON_IsBool(const cJSON* const item) { return Table().cJSON_IsBool(item); }
KELO_API cJSON_bool cJSON_IsNull(const cJSON* const item) { return Table().cJSON_IsNull(item); }
KELO_API cJSON_bool cJSON_IsNumber(const cJSON* const item) { return Table().cJSON_IsNumber(item); }
KELO_API cJSON_bool cJSON_IsString(const cJSON* const item) { return Table().cJSON_IsString(item); }
KELO_API cJSON_bool cJSON_IsArray(const cJSON* const item) { return Table().cJSON_IsArray(item); }
KELO_API cJSON_bool cJSON_IsObject(const cJSON* const item) { return Table().cJSON_IsObject(item); }
KELO_API cJSON_bool cJSON_IsRaw(const cJSON* const item) { return Table().cJSON_IsRaw(item); }
// The create functions return an unattached item, or null when memory runs out. The caller owns it
// until adding it to an array or object passes it to the parent.
KELO_API cJSON* cJSON_CreateNull(void) { return Table().cJSON_CreateNull(); }
KELO_API cJSON* cJSON_CreateTrue(void) { return Table().cJSON_CreateTrue(); }
KELO_API cJSON* cJSON_CreateFalse(void) { return Table().cJSON_CreateFalse(); }
KELO_API cJSON* cJSON_CreateBool(cJSON_bool boolean) { return Table().cJSON_CreateBool(boolean); }
KELO_API cJSON* cJSON_CreateNumber(double num) { return Table().cJSON_CreateNumber(num); }
KELO_API cJSON* cJSON_CreateString(const char* string) { return Table().cJSON_CreateString(string); }
// The text is copied but printed as it stands, without quotes or escapes, so it has to be valid
// JSON by itself.
KELO_API cJSON* cJSON_CreateRaw(const char* raw) { return Table().cJSON_CreateRaw(raw); }
KELO_API cJSON* cJSON_CreateArray(void) { return Table().cJSON_CreateArray(); }
KELO_API cJSON* cJSON_CreateObject(void) { return Table().cJSON_CreateObject(); }
// Keeps the pointer instead of a copy, so the text has to outlive the item. cJSON_Delete leaves
// that text alone.
KELO_API cJSON* cJSON_CreateStringReference(const char* string) {
  return Table().cJSON_CreateStringReference(string);
}
// Wraps an existing child list without owning it: deleting the wrapper leaves the children in
// place, and they have to outlive it. cJSON_CreateArrayReference works the same way.
KELO_API cJSON* cJSON_CreateObjectReference(const cJSON* child) {
  return Table().cJSON_CreateObjectReference(child);
}
KELO_API cJSON* cJSON_CreateArrayReference(const cJSON* child) {
  return Table().cJSON_CreateArrayReference(child);
}
// The numbers are copied, so the source may go away afterwards. Null for a negative count or a
// null source, as in the other three array builders.
KELO_API cJSON* cJSON_CreateIntArray(const int* numbers, int count) {
  return Table().cJSON_CreateIntArray(numbers, count);
}
KELO_API cJSON* cJSON_CreateFloatArray(const float* numbers, int count) {
  return Table().cJSON_CreateFloatArray(numbers, count);
}
KELO_API cJSON* cJSON_CreateDoubleArray(const double* numbers, int count) {
  return Table().cJSON_CreateDoubleArray(numbers, count);
}
KELO_API cJSON* cJSON_CreateStringArray(const char* const* strings, int count) {
  return Table().cJSON_CreateStringArray(strings, count);
}
// On success the array owns item and deletes it along with itself. On 0 the item is still the
// caller's and has to be deleted there, or it leaks.
KELO_API cJSON_bool cJSON_AddItemToArray(cJSON* array, cJSON* item) {
  return Table().cJSON_AddItemToArray(array, item);
}
// The key is copied. Existing keys are not looked for: adding "a" twice leaves two entries, and a
// lookup finds the first.
KELO_API cJSON_bool cJSON_AddItemToObject(cJSON* object, const char* string, cJSON* item) {
  return Table().cJSON_AddItemToObject(object, string, item);
}
// Stores the key pointer without copying it, which suits string literals; a key in a temporary
// buffer would be left dangling.
KELO_API cJSON_bool cJSON_AddItemToObjectCS(cJSON* object, const char* string, cJSON* item) {
  return Table().cJSON_AddItemToObjectCS(object, string, item);
}
// Adds a new item that points at the data of the given one. That one keeps its owner and has to
// outlive the array; the object form below behaves alike.
KELO_API cJSON_bool cJSON_AddItemReferenceToArray(cJSON* array, cJSON* item) {
  return Table().cJSON_AddItemReferenceToArray(array, item);
}
KELO_API cJSON_bool cJSON_AddItemReferenceToObject(cJSON* object, const char* string, cJSON* item) {
  return Table().cJSON_AddItemReferenceToObject(object, string, item);
}
// item has to be a child of parent. The detach functions unlink an item and hand its ownership to
// the caller, while the delete functions below unlink and free it in one step.
KELO_API cJSON* cJSON_DetachItemViaPointer(cJSON* parent, cJSON* const item) {
  return Table().cJSON_DetachItemViaPointer(parent, item);
}
KELO_API cJSON* cJSON_DetachItemFromArray(cJSON* array, int which) {
  return Table().cJSON_DetachItemFromArray(array, which);
}
// An index outside the array changes nothing, and no result tells the caller so.
KELO_API void cJSON_DeleteItemFromArray(cJSON* array, int which) {
  Table().cJSON_DeleteItemFromArray(array, which);
}
KELO_API cJSON* cJSON_DetachItemFromObject(cJSON* object, const char* string) {
  return Table().cJSON_DetachItemFromObject(object, string);
}
KELO_API cJSON* cJSON_DetachItemFromObjectCaseSensitive(cJSON* object, const char* string) {
  return Table().cJSON_DetachItemFromObjectCaseSensitive(object, string);
}
// Ignores the case of the key and removes only the first match, so a duplicate key stays behind.
KELO_API void cJSON_DeleteItemFromObject(cJSON* object, const char* string) {
  Table().cJSON_DeleteItemFromObject(object, string);
}
KELO_API void cJSON_DeleteItemFromObjectCaseSensitive(cJSON* object, const char* string) {
  Table().cJSON_DeleteItemFromObjectCaseSensitive(object, string);
}
// Moves the item at which, and those after it, one place back: b inserted at 1 into [a, c] gives
// [a, b, c]. An index past the end appends.
KELO_API cJSON_bool cJSON_InsertItemInArray(cJSON* array, int which, cJSON* newitem) {
  return Table().cJSON_InsertItemInArray(array, which, newitem);
}
// On success the old item is deleted, so pointers to it or into it become invalid. On 0 the
// replacement still belongs to the caller.
KELO_API cJSON_bool cJSON_ReplaceItemViaPointer(cJSON* const parent, cJSON* const item, cJSON* replacement) {
  return Table().cJSON_ReplaceItemViaPointer(parent, item, replacement);
}
KELO_API cJSON_bool cJSON_ReplaceItemInArray(cJSON* array, int which, cJSON* newitem) {
  return Table().cJSON_ReplaceItemInArray(array, which, newitem);
}
// Puts the key on newitem itself, so it needs none beforehand. A key that is not in the object
// gives 0; nothing is added.
KELO_API cJSON_bool cJSON_ReplaceItemInObject(cJSON* object, const char* string, cJSON* newitem) {
  return Table().cJSON_ReplaceItemInObject(object, string, newitem);
}
KELO_API cJSON_bool cJSON_ReplaceItemInObjectCaseSensitive(cJSON* object, const char* string,
                                                           cJSON* newitem) {
  return Table().cJSON_ReplaceItemInObjectCaseSensitive(object, string, newitem);
}
// With recurse 0 the item is copied without its children. The copy stands outside any tree and
// belongs to the caller.
KELO_API cJSON* cJSON_Duplicate(const cJSON* item, cJSON_bool recurse) {
  return Table().cJSON_Duplicate(item, recurse);
}
// The order of keys in objects does not matter, that of array elements does. case_sensitive
// applies to keys only; string values are compared exactly either way.
KELO_API cJSON_bool cJSON_Compare(const cJSON* const a, const cJSON* const b,
                                  const cJSON_bool case_sensitive) {
  return Table().cJSON_Compare(a, b, case_sensitive);
}
// Rewrites the text in place, so a string literal must not be passed. The result is never longer
// than the input.
KELO_API void cJSON_Minify(char* json) { Table().cJSON_Minify(json); }
// The functions from here to cJSON_AddArrayToObject create an item and attach it in one step. The
// pointer returned is for further use only: the object already owns the item. Null means that
// nothing was added.
KELO_API cJSON* cJSON_AddNullToObject(cJSON* const object, const char* const name) {
  return Table().cJSON_AddNullToObject(object, name);
}
KELO_API cJSON* cJSON_AddTrueToObject(cJSON* const object, const char* const name) {
  return Table().cJSON_AddTrueToObject(object, name);
}
KELO_API cJSON* cJSON_AddFalseToObject(cJSON* const object, const char* const name) {
  return Table().cJSON_AddFalseToObject(object, name);
}
KELO_API cJSON* cJSON_AddBoolToObject(cJSON* const object, const char* const name, const cJSON_bool boolean) {
  return Table().cJSON_AddBoolToObject(object, name, boolean);
}
KELO_API cJSON* cJSON_AddNumberToObject(cJSON* const object, const char* const name, const double number) {
  return Table().cJSON_AddNumberToObject(object, name, number);
}
// Both name and string are copied, so temporary buffers may be passed.
KELO_API cJSON* cJSON_AddStringToObject(cJSON* const object, const char* const name,
                                        const char* const string) {
  return Table().cJSON_AddStringToObject(object, name, string);
}
KELO_API cJSON* cJSON_AddRawToObject(cJSON* const object, const char* const name, const char* const raw) {
  return Table().cJSON_AddRawToObject(object, name, raw);
}
// The new object comes back empty and already attached, so a nested structure can be filled from
// the outside in, with only the root to delete at the end.
KELO_API cJSON* cJSON_AddObjectToObject(cJSON* const object, const char* const name) {
  return Table().cJSON_AddObjectToObject(object, name);
}
KELO_API cJSON* cJSON_AddArrayToObject(cJSON* const object, const char* const name) {
  return Table().cJSON_AddArrayToObject(object, name);
}
// Does not test object for null; the cJSON_SetNumberValue macro does that before calling. valueint
// is held within the int range: 3e9 sets it to INT_MAX, while valuedouble keeps 3e9.
KELO_API double cJSON_SetNumberHelper(cJSON* object, double number) {
  return Table().cJSON_SetNumberHelper(object, number);
}
// A longer text gets a new allocation, so a valuestring pointer taken earlier may become invalid;
// use the one returned. Null when the item is not a string or only refers to its text.
KELO_API char* cJSON_SetValuestring(cJSON* object, const char* valuestring) {
  return Table().cJSON_SetValuestring(object, valuestring);
}
// Uses the hooks set in libcjson, so memory from here has to go back through cJSON_free; plain
// free matches only while the default allocator is in place.
KELO_API void* cJSON_malloc(size_t size) { return Table().cJSON_malloc(size); }
KELO_API void cJSON_free(void* object) { Table().cJSON_free(object); }
}  // extern "C"
