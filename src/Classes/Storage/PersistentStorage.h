/*
 * Concrete node classes behind the persistent-storage interfaces, plus free functions that build,
 * parse, load and write trees. Each node kind derives from TPersistentStorage for the shared
 * operations and from its own interface for the typed ones. Both paths reach IPersistentStorage
 * virtually, so every node has exactly one IPersistentStorage subobject and therefore one
 * enable_shared_from_this base. Containers hold their children as shared pointers, so a child can
 * sit in several containers at once. Objects keep their members twice, a name list for order and a
 * map for lookup, and the two must stay in step.
 */
#pragma once
// The JSON value tree: node classes, factories, the parser bridge (nlohmann's SAX
// parser feeding our nodes) and our own byte-exact writers.

#include "Classes/Storage/PersistentStorageInterface.h"

#include <iosfwd>
#include <map>

// Deepest nesting of arrays and objects accepted from text; deeper input is
// refused like malformed text (deep trees would exhaust the stack later on).
inline constexpr int kMaxPersistentStorageDepth = 512;

// Abstract base of every node; serves the scalar kinds' writing and the
// operations shared by all nodes.
class TPersistentStorage : public virtual IPersistentStorage {
public:
  // Appends the node in the indented escaped form at the given indentation.
  virtual void WriteIndented(std::string& ioBuilder, std::string_view iIndent,
                             std::string_view iUnit) const;
  // This version serves the scalar kinds; only TPersistentArray and TPersistentObject override it,
  // and they decide from their own item containers.
  bool IsEmpty() const override;

  // Each concrete class overrides only the As* of its own kind; a request for any other kind lands
  // in these base versions.
  IPersistentNullPtr AsNull() override;
  IPersistentNumberPtr AsNumber() override;
  IPersistentStringPtr AsString() override;
  IPersistentBooleanPtr AsBoolean() override;
  IPersistentArrayPtr AsArray() override;
  IPersistentObjectPtr AsObject() override;

  // AsJSon, Save and the two no-argument factories are implemented once here; no concrete class
  // below overrides them.
  std::string AsJSon(bool iIndent, bool iEscape) const override;
  void Save(const std::string& iFilename) const override;
  IPersistentArrayPtr CreateArray() const override;
  IPersistentObjectPtr CreateObject() const override;
  // Scalars ignore the indentation; the base writes "null".
  void WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                 std::string_view iUnit) const override;
};

// The null node has no state and no writer of its own, so the base's WriteJson and IsEmpty serve
// it.
class TPersistentNull final : public TPersistentStorage, public IPersistentNull {
public:
  TPersistentType GetType() const override { return ptNull; }
  IPersistentNullPtr AsNull() override;
  IPersistentStoragePtr Clone() const override;
  bool Equals(const IPersistentStoragePtr& iOther) const override;
};

class TPersistentNumber final : public TPersistentStorage, public IPersistentNumber {
public:
  // explicit keeps a bare double from turning into a node by implicit conversion; the default
  // argument makes a zero-valued number.
  explicit TPersistentNumber(double iValue = 0) : fValue(iValue) {}
  TPersistentType GetType() const override { return ptNumber; }
  IPersistentNumberPtr AsNumber() override;
  IPersistentStoragePtr Clone() const override;
  bool Equals(const IPersistentStoragePtr& iOther) const override;
  void WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                 std::string_view iUnit) const override;
  // GetValue and SetValue work on fValue directly with no range check, so NaN and infinities are
  // stored as given.
  double GetValue() const override { return fValue; }
  void SetValue(double iValue) override { fValue = iValue; }
  int64_t GetIntValue() const override;

private:
  // The number is kept only as a double; GetIntValue is const and has no other field, so it
  // derives the integer from this value on each call.
  double fValue;
};

class TPersistentString final : public TPersistentStorage, public IPersistentString {
public:
  // The string is taken by value and moved in, so a caller passing an rvalue hands over its buffer
  // without a second copy.
  explicit TPersistentString(std::string iValue = {}) : fValue(std::move(iValue)) {}
  TPersistentType GetType() const override { return ptString; }
  IPersistentStringPtr AsString() override;
  IPersistentStoragePtr Clone() const override;
  bool Equals(const IPersistentStoragePtr& iOther) const override;
  void WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                 std::string_view iUnit) const override;
  // The returned reference points into this node; it stays valid only until the next SetValue or
  // the node's destruction.
  const std::string& GetValue() const override { return fValue; }
  void SetValue(std::string iValue) override { fValue = std::move(iValue); }

private:
  std::string fValue;
};

class TPersistentBoolean final : public TPersistentStorage, public IPersistentBoolean {
public:
  // explicit stops an int or pointer from becoming a boolean node by implicit conversion.
  explicit TPersistentBoolean(bool iValue = false) : fValue(iValue) {}
  TPersistentType GetType() const override { return ptBoolean; }
  IPersistentBooleanPtr AsBoolean() override;
  IPersistentStoragePtr Clone() const override;
  bool Equals(const IPersistentStoragePtr& iOther) const override;
  void WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                 std::string_view iUnit) const override;
  bool GetValue() const override { return fValue; }
  void SetValue(bool iValue) override { fValue = iValue; }

private:
  bool fValue;
};

// Items are held as shared pointers, so an item node can also belong to other containers, and a
// change made through one container shows in all of them.
class TPersistentArray final : public TPersistentStorage, public IPersistentArray {
public:
  TPersistentType GetType() const override { return ptArray; }
  IPersistentArrayPtr AsArray() override;
  IPersistentStoragePtr Clone() const override;
  // Emptiness counts only this array's own items: an array holding one empty object is not empty.
  bool IsEmpty() const override { return fItems.empty(); }
  bool Equals(const IPersistentStoragePtr& iOther) const override;
  void WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                 std::string_view iUnit) const override;

  int GetCount() const override { return static_cast<int>(fItems.size()); }
  IPersistentStoragePtr GetItem(int iIndex) const override;
  void Add(IPersistentStoragePtr iItem) override;
  void AddIfNotEmpty(IPersistentStoragePtr iItem) override;
  IPersistentNumberPtr AddNumber(double iValue) override;
  IPersistentStringPtr AddString(std::string iValue) override;
  IPersistentBooleanPtr AddBoolean(bool iValue) override;
  IPersistentObjectPtr AddObject() override;
  void Delete(int iIndex) override;
  // Clearing drops only this array's references; item nodes still held by other containers stay
  // alive there.
  void Clear() override { fItems.clear(); }
  void Truncate() override;
  void Sort(const TPersistentComparison& iComparison) override;
  IPersistentArrayEnumeratorPtr GetEnumerator() const override;

private:
  // The enumerator reads fItems directly through this friendship instead of going through GetItem.
  friend class TPersistentArrayEnumerator;
  std::vector<IPersistentStoragePtr> fItems;
};

class TPersistentArrayEnumerator final : public IPersistentArrayEnumerator {
public:
  // Holding the array through a shared pointer keeps it alive for as long as the enumerator
  // exists, even after every other reference is dropped.
  explicit TPersistentArrayEnumerator(std::shared_ptr<const TPersistentArray> iList)
      : fList(std::move(iList)) {}
  IPersistentStoragePtr GetCurrent() const override;
  bool MoveNext() override;

private:
  std::shared_ptr<const TPersistentArray> fList;
  // Starts before the first item, so MoveNext has to be called once before GetCurrent can refer to
  // item 0.
  int fIndex = -1;
};

// Without the two using declarations below, the named CreateArray and CreateObject declared in
// this class would hide the no-argument forms from callers that hold a TPersistentObject.
class TPersistentObject final : public TPersistentStorage, public IPersistentObject {
public:
  using IPersistentObject::CreateArray;
  using IPersistentObject::CreateObject;

  TPersistentType GetType() const override { return ptObject; }
  IPersistentObjectPtr AsObject() override;
  IPersistentStoragePtr Clone() const override;
  // Emptiness and the count are both taken from fNames, which relies on fNames and fItems always
  // holding the same set of names.
  bool IsEmpty() const override { return fNames.empty(); }
  bool Equals(const IPersistentStoragePtr& iOther) const override;
  void WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                 std::string_view iUnit) const override;

  int GetCount() const override { return static_cast<int>(fNames.size()); }
  void GetNames(std::vector<std::string>& oNames) const override;
  IPersistentStoragePtr GetValue(std::string_view iName) const override;
  IPersistentArrayPtr GetValues() const override;
  bool TryGetValue(std::string_view iName, IPersistentStoragePtr& oValue) const override;
  bool HasName(std::string_view iName) const override;
  IPersistentStoragePtr FindValue(std::string_view iName) const override;

  double FindNumber(std::string_view iName, double iDefault) const override;
  int64_t FindInteger(std::string_view iName, int64_t iDefault) const override;
  std::string FindString(std::string_view iName, std::string_view iDefault) const override;
  bool FindBoolean(std::string_view iName, bool iDefault) const override;
  bool FindArray(std::string_view iName, IPersistentArrayPtr& oResult) const override;
  bool FindObject(std::string_view iName, IPersistentObjectPtr& oResult) const override;

  void Add(std::string_view iName, IPersistentStoragePtr iItem) override;
  void SetValue(std::string_view iName, IPersistentStoragePtr iItem) override;
  void AddIfNotEmpty(std::string_view iName, IPersistentStoragePtr iItem) override;

  IPersistentObjectPtr SetNull(std::string_view iName) override;
  IPersistentObjectPtr SetNumber(std::string_view iName, double iValue) override;
  IPersistentObjectPtr SetString(std::string_view iName, std::string iValue) override;
  IPersistentObjectPtr SetBoolean(std::string_view iName, bool iValue) override;
  IPersistentObjectPtr SetArray(std::string_view iName, IPersistentArrayPtr iValue) override;
  IPersistentObjectPtr SetObject(std::string_view iName, IPersistentObjectPtr iValue) override;
  IPersistentObjectPtr SetNumberDef(std::string_view iName, double iValue, double iDefault) override;
  IPersistentObjectPtr SetStringDef(std::string_view iName, std::string_view iValue,
                                    std::string_view iDefault) override;
  IPersistentObjectPtr SetBooleanDef(std::string_view iName, bool iValue, bool iDefault) override;

  IPersistentArrayPtr CreateArray(std::string_view iName) override;
  IPersistentObjectPtr CreateObject(std::string_view iName) override;
  IPersistentObjectPtr FindOrCreateObject(std::string_view iName) override;
  IPersistentArrayPtr FindOrCreateArray(std::string_view iName) override;
  IPersistentObjectPtr FindObjectOrEmpty(std::string_view iName) const override;
  IPersistentArrayPtr FindArrayOrEmpty(std::string_view iName) const override;

  void DeleteValue(std::string_view iName) override;
  void TruncateValue(std::string_view iName) override;
  void Truncate() override;
  IPersistentObjectPtr Merge(const IPersistentObjectPtr& iValue) override;

private:
  IPersistentObjectPtr Self();

  std::vector<std::string> fNames;  // insertion order, each key of fItems once
  // The transparent std::less<> lets the string_view lookups search the map without first building
  // a std::string key.
  std::map<std::string, IPersistentStoragePtr, std::less<>> fItems;
};

IPersistentNullPtr NewPersistentNull();
IPersistentNumberPtr NewPersistentNumber(double iValue);
IPersistentStringPtr NewPersistentString(std::string iValue);
IPersistentBooleanPtr NewPersistentBoolean(bool iValue);
IPersistentArrayPtr NewPersistentArray();
IPersistentObjectPtr NewPersistentObject();

// Parses JSON text into a tree; malformed or empty text raises
// EPersistentStorageError("Unexpected JSON value class"). Invalid UTF-8 is
// replaced by U+FFFD instead of failing the text.
IPersistentStoragePtr ParsePersistentStorage(std::string_view iText);
// Where and why iText is no JSON, for a person who typed it: "line %d,
// column %d: <the parser's reason>" (lines and columns from 1, columns in
// characters); empty when iText is JSON.
std::string DescribeJsonSyntaxError(std::string_view iText);
// Reads the whole file (a leading UTF-8 byte-order mark is skipped) and parses it.
// File errors raise std::system_error.
IPersistentStoragePtr LoadStorageFromFile(const std::string& iFilename);
IPersistentStoragePtr LoadStorageFromStream(std::istream& iStream);
// Writes AsJSon(true, true) as UTF-8 without a byte-order mark.
void SaveStorageToStream(const IPersistentStoragePtr& iStorage, std::ostream& oStream);

// A JSON string literal with quotation marks, in the escaped or unescaped form.
void AppendPersistentString(std::string& ioBuilder, std::string_view iValue, bool iEscape);
