#pragma once
// The account database: one table of station users keyed by their identity (GUID text, any
// letter case), with a display name and the rights bits of qbcmsact.h.

inline constexpr char kAccountSchema[] =
    "CREATE TABLE IF NOT EXISTS users ("
    " guid TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " name TEXT NOT NULL,"
    " flags INTEGER NOT NULL DEFAULT 0 CHECK (flags BETWEEN 0 AND 255))";

inline constexpr char kSelectUserByGuid[] =
    "SELECT rowid, guid, name, flags FROM users WHERE guid = ?1";
