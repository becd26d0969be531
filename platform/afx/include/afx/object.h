// CObject and the run-time class records behind DECLARE_DYNAMIC,
// DECLARE_DYNCREATE, RUNTIME_CLASS and IsKindOf.
#pragma once

#include <windows.h>

// Gives objects a class identity that works without C++ RTTI. The DECLARE macros add a static
// record and a virtual getter, and the matching IMPLEMENT macros define them in one source file.
// Each such record points to its base's record, and IsKindOf asks the object's own record whether
// it descends from the given one.
class CObject;

struct CRuntimeClass {
  LPCSTR m_lpszClassName;
  int m_nObjectSize;
  UINT m_wSchema;
  // Null for classes made with IMPLEMENT_DYNAMIC; only the DYNCREATE form supplies a factory,
  // which needs a default constructor.
  CObject* (*m_pfnCreateObject)();
  const CRuntimeClass* m_pBaseClass;

  CObject* CreateObject() const;
  BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)                    \
 public:                                               \
  static const CRuntimeClass class##class_name;        \
  const CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
  DECLARE_DYNAMIC(class_name)         \
  static CObject* CreateObject();

// Only the address of the base's record is taken, so it need not be initialized first.
#define IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, pfnNew)                                   \
  const CRuntimeClass class_name::class##class_name = {#class_name, sizeof(class_name), 0xFFFF, pfnNew, \
                                                       RUNTIME_CLASS(base_class_name)};               \
  const CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
  IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)             \
  CObject* class_name::CreateObject() { return new class_name; }     \
  IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, class_name::CreateObject)

class CObject {
 public:
  static const CRuntimeClass classCObject;
  virtual const CRuntimeClass* GetRuntimeClass() const { return &classCObject; }
  virtual ~CObject() = default;
  // A class without DECLARE_DYNAMIC answers as its nearest base that has it: a CUserException
  // reports CObject's record.
  BOOL IsKindOf(const CRuntimeClass* pClass) const { return GetRuntimeClass()->IsDerivedFrom(pClass); }

 protected:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
};

// Thrown by data exchange when a field fails validation (its message has
// been shown); UpdateData catches it.
class CException : public CObject {
 public:
  // For exceptions made with new; the object must not be touched afterwards.
  void Delete() { delete this; }
};
class CUserException : public CException {};
[[noreturn]] void AfxThrowUserException();
