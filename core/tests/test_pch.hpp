// The test suite's precompiled header, after the core's (pch.hpp; CMakeLists.txt names both): GoogleTest and the
// networking the service stand-ins use.
#pragma once

#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
