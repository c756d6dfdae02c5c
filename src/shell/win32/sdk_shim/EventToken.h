#pragma once
// The one type the web view SDK's header takes from a Windows SDK header that mingw-w64
// does not ship.
typedef struct EventRegistrationToken {
    __int64 value;
} EventRegistrationToken;
