#pragma once
// Interfaces of the JSON value tree: reference-counted nodes reached only through
// these interfaces (std::shared_ptr; the count is atomic). Nothing records a parent,
// so one node may sit in several containers at once.
//
// Strings are UTF-8 (std::string). Each interface pointer type has an alias
// (IPersistentObjectPtr ...) for brevity.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum TPersistentType {
  ptNull,
  ptNumber,
  ptString,
  ptBoolean,
  ptDateTime,  // reserved: no node kind reports it
  ptArray,
  ptObject
};

// Raised by the tree for kind mismatches, missing names, bad indices and text that
// does not parse. what() is the exact message ("Interface not supported",
// "No such item: x", "Argument out of range", "Unexpected JSON value class").
class EPersistentStorageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class IPersistentStorage;
class IPersistentNull;
class IPersistentNumber;
class IPersistentString;
class IPersistentBoolean;
class IPersistentArray;
class IPersistentObject;
class IPersistentArrayEnumerator;

using IPersistentStoragePtr = std::shared_ptr<IPersistentStorage>;
using IPersistentNullPtr = std::shared_ptr<IPersistentNull>;
using IPersistentNumberPtr = std::shared_ptr<IPersistentNumber>;
using IPersistentStringPtr = std::shared_ptr<IPersistentString>;
using IPersistentBooleanPtr = std::shared_ptr<IPersistentBoolean>;
using IPersistentArrayPtr = std::shared_ptr<IPersistentArray>;
using IPersistentObjectPtr = std::shared_ptr<IPersistentObject>;
using IPersistentArrayEnumeratorPtr = std::shared_ptr<IPersistentArrayEnumerator>;

// Three-way comparison for IPersistentArray::Sort: negative, zero or positive.
using TPersistentComparison =
    std::function<int(const IPersistentStoragePtr& iLeft, const IPersistentStoragePtr& iRight)>;

class IPersistentStorage : public std::enable_shared_from_this<IPersistentStorage> {
public:
  virtual ~IPersistentStorage() = default;

  virtual TPersistentType GetType() const = 0;

  // The node under its kind's interface; any other kind raises "Interface not supported".
  virtual IPersistentNullPtr AsNull() = 0;
  virtual IPersistentNumberPtr AsNumber() = 0;
  virtual IPersistentStringPtr AsString() = 0;
  virtual IPersistentBooleanPtr AsBoolean() = 0;
  virtual IPersistentArrayPtr AsArray() = 0;
  virtual IPersistentObjectPtr AsObject() = 0;

  // Scalars: a new node with the same value. Containers: one level deep, the
  // children are shared with the original.
  virtual IPersistentStoragePtr Clone() const = 0;
  // True only for an array without items or an object without members.
  virtual bool IsEmpty() const = 0;
  virtual bool Equals(const IPersistentStoragePtr& iOther) const = 0;

  // iIndent: two blanks per level, CR LF line ends, ": " after names.
  // iEscape: pure ASCII output ("\/", "\uXXXX" per UTF-16 unit for everything
  // from 0x80 up); otherwise only the quotation mark, the backslash and control
  // characters are escaped.
  virtual std::string AsJSon(bool iIndent, bool iEscape) const = 0;
  // Writes AsJSon(true, true) as UTF-8 without a byte-order mark. Throws
  // std::system_error on file errors.
  virtual void Save(const std::string& iFilename) const = 0;

  // New empty containers, unrelated to this node.
  virtual IPersistentArrayPtr CreateArray() const = 0;
  virtual IPersistentObjectPtr CreateObject() const = 0;

  // The writers' walk (AsJSon is the usual entry): appends the node in the chosen
  // form; ioIndent is the current indentation, iUnit is added per level.
  virtual void WriteJson(std::string& ioBuilder, bool iIndent, bool iEscape, std::string& ioIndent,
                         std::string_view iUnit) const = 0;

protected:
  IPersistentStorage() = default;
  IPersistentStorage(const IPersistentStorage&) = default;
  IPersistentStorage& operator=(const IPersistentStorage&) = default;
};

class IPersistentNull : public virtual IPersistentStorage {};

class IPersistentNumber : public virtual IPersistentStorage {
public:
  virtual double GetValue() const = 0;
  virtual void SetValue(double iValue) = 0;
  // Rounded to the nearest integer, halves to the even neighbour (2.5 -> 2,
  // 3.5 -> 4, -2.5 -> -2); saturates outside the 64-bit range, NaN gives 0.
  virtual int64_t GetIntValue() const = 0;
};

class IPersistentString : public virtual IPersistentStorage {
public:
  virtual const std::string& GetValue() const = 0;
  virtual void SetValue(std::string iValue) = 0;
};

class IPersistentBoolean : public virtual IPersistentStorage {
public:
  virtual bool GetValue() const = 0;
  virtual void SetValue(bool iValue) = 0;
};

class IPersistentArrayEnumerator {
public:
  virtual ~IPersistentArrayEnumerator() = default;
  virtual IPersistentStoragePtr GetCurrent() const = 0;
  // Advances and answers whether the index is still below the array's count.
  virtual bool MoveNext() = 0;
};

class IPersistentArray : public virtual IPersistentStorage {
public:
  virtual int GetCount() const = 0;
  // An index outside 0..count-1 raises "Argument out of range".
  virtual IPersistentStoragePtr GetItem(int iIndex) const = 0;
  virtual void Add(IPersistentStoragePtr iItem) = 0;
  virtual void AddIfNotEmpty(IPersistentStoragePtr iItem) = 0;
  virtual IPersistentNumberPtr AddNumber(double iValue) = 0;
  virtual IPersistentStringPtr AddString(std::string iValue) = 0;
  virtual IPersistentBooleanPtr AddBoolean(bool iValue) = 0;
  virtual IPersistentObjectPtr AddObject() = 0;
  // An index outside 0..count-1 raises "Argument out of range".
  virtual void Delete(int iIndex) = 0;
  virtual void Clear() = 0;
  // Drops empty containers from the end while the last item is one.
  virtual void Truncate() = 0;
  virtual void Sort(const TPersistentComparison& iComparison) = 0;
  virtual IPersistentArrayEnumeratorPtr GetEnumerator() const = 0;
};

class IPersistentObject : public virtual IPersistentStorage {
public:
  virtual int GetCount() const = 0;
  // Replaces the list's content with the member names in insertion order.
  virtual void GetNames(std::vector<std::string>& oNames) const = 0;
  // Raises "No such item: <name>" for a missing name.
  virtual IPersistentStoragePtr GetValue(std::string_view iName) const = 0;
  // A new array holding every member node (order unspecified).
  virtual IPersistentArrayPtr GetValues() const = 0;
  virtual bool TryGetValue(std::string_view iName, IPersistentStoragePtr& oValue) const = 0;
  virtual bool HasName(std::string_view iName) const = 0;
  // The member or nullptr.
  virtual IPersistentStoragePtr FindValue(std::string_view iName) const = 0;

  // Typed readers: the default for a missing member or one of another kind.
  virtual double FindNumber(std::string_view iName, double iDefault) const = 0;
  virtual int64_t FindInteger(std::string_view iName, int64_t iDefault) const = 0;
  // A number member is returned as text (15 significant digits, ".").
  virtual std::string FindString(std::string_view iName, std::string_view iDefault) const = 0;
  virtual bool FindBoolean(std::string_view iName, bool iDefault) const = 0;
  virtual bool FindArray(std::string_view iName, IPersistentArrayPtr& oResult) const = 0;
  virtual bool FindObject(std::string_view iName, IPersistentObjectPtr& oResult) const = 0;

  // A new name is appended to the order; an existing one keeps its position.
  virtual void Add(std::string_view iName, IPersistentStoragePtr iItem) = 0;
  virtual void SetValue(std::string_view iName, IPersistentStoragePtr iItem) = 0;
  virtual void AddIfNotEmpty(std::string_view iName, IPersistentStoragePtr iItem) = 0;

  // Chainable setters: each returns this object.
  virtual IPersistentObjectPtr SetNull(std::string_view iName) = 0;
  virtual IPersistentObjectPtr SetNumber(std::string_view iName, double iValue) = 0;
  virtual IPersistentObjectPtr SetString(std::string_view iName, std::string iValue) = 0;
  virtual IPersistentObjectPtr SetBoolean(std::string_view iName, bool iValue) = 0;
  virtual IPersistentObjectPtr SetArray(std::string_view iName, IPersistentArrayPtr iValue) = 0;
  virtual IPersistentObjectPtr SetObject(std::string_view iName, IPersistentObjectPtr iValue) = 0;
  // Store only when the value differs from the default (NaN always differs);
  // otherwise leave the object untouched.
  virtual IPersistentObjectPtr SetNumberDef(std::string_view iName, double iValue, double iDefault) = 0;
  virtual IPersistentObjectPtr SetStringDef(std::string_view iName, std::string_view iValue,
                                            std::string_view iDefault) = 0;
  virtual IPersistentObjectPtr SetBooleanDef(std::string_view iName, bool iValue, bool iDefault) = 0;

  // Bring CreateArray()/CreateObject() of the base into scope next to the named forms.
  using IPersistentStorage::CreateArray;
  using IPersistentStorage::CreateObject;
  // New empty container stored under the name.
  virtual IPersistentArrayPtr CreateArray(std::string_view iName) = 0;
  virtual IPersistentObjectPtr CreateObject(std::string_view iName) = 0;
  // The member when it is of that kind, else a new empty one stored under the name.
  virtual IPersistentObjectPtr FindOrCreateObject(std::string_view iName) = 0;
  virtual IPersistentArrayPtr FindOrCreateArray(std::string_view iName) = 0;
  // The member when it is of that kind, else a new empty container (not stored).
  virtual IPersistentObjectPtr FindObjectOrEmpty(std::string_view iName) const = 0;
  virtual IPersistentArrayPtr FindArrayOrEmpty(std::string_view iName) const = 0;

  // A missing name is no error.
  virtual void DeleteValue(std::string_view iName) = 0;
  // Deletes the member only when it is empty.
  virtual void TruncateValue(std::string_view iName) = 0;
  // Deletes every empty member (one level).
  virtual void Truncate() = 0;
  // Stores every member of iValue under its name, in iValue's order; the nodes
  // are shared. Returns this object.
  virtual IPersistentObjectPtr Merge(const IPersistentObjectPtr& iValue) = 0;
};
