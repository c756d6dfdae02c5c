#pragma once
// The little of COM the window needs: an owning interface pointer and completion/event
// handlers made from lambdas (the SDK's own helpers need a library mingw does not have).
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

#include "webview2_uuids.h"

namespace tolvane::shell {

template <class T>
class Com {
public:
    Com() = default;
    Com(const Com& o) : m_p(o.m_p) {
        if (m_p) m_p->AddRef();
    }
    Com& operator=(Com o) {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~Com() { reset(); }
    void reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    // Takes a reference the caller already owns.
    static Com adopt(T* p) {
        Com c;
        c.m_p = p;
        return c;
    }
    T** put() {
        reset();
        return &m_p;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    template <class U>
    Com<U> query() const {
        Com<U> u;
        if (m_p) m_p->QueryInterface(__uuidof(U), reinterpret_cast<void**>(u.put()));
        return u;
    }

private:
    T* m_p = nullptr;
};

template <class I, class Sig = decltype(&I::Invoke)>
class Handler;

template <class I, class... A>
class Handler<I, HRESULT (STDMETHODCALLTYPE I::*)(A...)> final : public I {
public:
    explicit Handler(std::function<HRESULT(A...)> fn) : m_fn(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(I))) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return m_fn(args...); }

private:
    std::function<HRESULT(A...)> m_fn;
    std::atomic<ULONG> m_refs{1};
};

// A new handler holding one reference, for a call that takes its own.
template <class I, class F>
Com<I> handler(F&& fn) {
    return Com<I>::adopt(new Handler<I>(std::forward<F>(fn)));
}

}  // namespace tolvane::shell
