// Locking contracts the compiler checks: Clang's thread-safety analysis
// (-Wthread-safety) proves that a field marked OXA_GUARDED_BY(mu) is touched
// only with mu held and that a function marked OXA_REQUIRES(mu) is called
// only with it held. Other compilers see nothing: every macro is empty, so
// the annotations cost nothing and change no code.
//
// The standard library's mutexes carry no annotations; lock through
// oxa::base::Mutex and its lock types (mutex.hpp) where a contract is wanted.
#pragma once

#if defined(__clang__)
#define OXA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OXA_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex" names the kind in diagnostics).
#define OXA_CAPABILITY(name) OXA_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a capability for its lifetime.
#define OXA_SCOPED_CAPABILITY OXA_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the capability held.
#define OXA_GUARDED_BY(x) OXA_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the capability held.
#define OXA_PT_GUARDED_BY(x) OXA_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller must hold the capabilities (exclusively / at least shared).
#define OXA_REQUIRES(...) OXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OXA_REQUIRES_SHARED(...) OXA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / gives up the capabilities.
#define OXA_ACQUIRE(...) OXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OXA_ACQUIRE_SHARED(...) OXA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OXA_RELEASE(...) OXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OXA_RELEASE_SHARED(...) OXA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes the capabilities when it returns `result` (a try-lock).
#define OXA_TRY_ACQUIRE(...) OXA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the capabilities (the function takes them).
#define OXA_EXCLUDES(...) OXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function returns a reference to the capability.
#define OXA_RETURN_CAPABILITY(x) OXA_THREAD_ANNOTATION(lock_returned(x))
// Asserts (to the analysis) that the capability is held.
#define OXA_ASSERT_CAPABILITY(x) OXA_THREAD_ANNOTATION(assert_capability(x))
// Turns the analysis off for one function whose locking it cannot follow;
// its comment says why the function is right.
#define OXA_NO_THREAD_SAFETY_ANALYSIS OXA_THREAD_ANNOTATION(no_thread_safety_analysis)
