//! The way back to the editor window that started this command.
//!
//! The launcher gives every command two environment variables:
//! `TOLMAR_MCP_URL` (http://127.0.0.1:<port>/mcp) and `TOLMAR_MCP_INSTANCE`
//! (a token valid only while this command runs). A tool call is one HTTP/1.1
//! POST of a JSON-RPC "tools/call" message with the token in the
//! "X-TOLMAR-Instance" header; each call uses its own connection and asks the
//! server to close it, so the answer ends where the connection ends.

use crate::json::{self, Value};
use std::env;
use std::io::{Read, Write};
use std::net::{SocketAddr, TcpStream};
use std::time::Duration;

const CONNECT_TIMEOUT: Duration = Duration::from_secs(10);
// tolmar_select_elements waits up to 8 s for the editor to confirm.
const IO_TIMEOUT: Duration = Duration::from_secs(30);
const MAX_ANSWER: u64 = 16 << 20;

pub struct Editor {
    address: SocketAddr,
    instance: String,
}

impl Editor {
    /// Reads and checks the two variables the launcher sets.
    pub fn from_environment() -> Result<Editor, String> {
        let url = env::var("TOLMAR_MCP_URL")
            .map_err(|_| "TOLMAR_MCP_URL is not set: start this command from the TOLMAR «Плагины» tab".to_owned())?;
        let authority = url
            .strip_prefix("http://")
            .and_then(|rest| rest.strip_suffix("/mcp"))
            .ok_or_else(|| format!("Expected the TOLMAR editor's HTTP /mcp endpoint, got {url:?}"))?;
        let address: SocketAddr = authority
            .parse()
            .map_err(|_| format!("Expected an address and port in TOLMAR_MCP_URL, got {authority:?}"))?;
        if !address.ip().is_loopback() || address.port() == 0 {
            return Err(format!("Expected a loopback address for the running TOLMAR window, got {address}"));
        }
        let instance = env::var("TOLMAR_MCP_INSTANCE").map_err(|_| "TOLMAR_MCP_INSTANCE is not set".to_owned())?;
        // It goes into a header line: allow nothing that could end or extend it.
        if instance.is_empty() || !instance.bytes().all(|b| b.is_ascii_alphanumeric() || b == b'-') {
            return Err("Invalid TOLMAR window instance".to_owned());
        }
        Ok(Editor { address, instance })
    }

    /// Calls one MCP tool. `arguments` is JSON text, for example `{}` or
    /// `{"ids":[101,102]}`. Returns the tool's "structuredContent", or the
    /// tool's own error text when it failed.
    pub fn call_tool(&self, name: &str, arguments: &str) -> Result<Value, String> {
        let body = format!(
            r#"{{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":{},"arguments":{arguments}}}}}"#,
            json::quote(name)
        );
        let answer = self.post(&body)?;
        let message = json::parse(&answer)?;
        if let Some(error) = message.get("error") {
            let text = error.get("message").and_then(Value::as_str).unwrap_or("JSON-RPC error");
            return Err(text.to_owned());
        }
        let result = message.get("result").ok_or("Missing result in the MCP answer")?;
        if result.get("isError").and_then(Value::as_bool) == Some(true) {
            let text = result
                .get("content")
                .and_then(Value::as_array)
                .and_then(|items| items.first())
                .and_then(|item| item.get("text"))
                .and_then(Value::as_str)
                .unwrap_or("MCP tool failed");
            return Err(text.to_owned());
        }
        result.get("structuredContent").cloned().ok_or_else(|| "Missing structuredContent".to_owned())
    }

    fn post(&self, body: &str) -> Result<String, String> {
        let io = |e: std::io::Error| format!("TOLMAR connection failed: {e}");
        let mut stream = TcpStream::connect_timeout(&self.address, CONNECT_TIMEOUT).map_err(io)?;
        stream.set_read_timeout(Some(IO_TIMEOUT)).map_err(io)?;
        stream.set_write_timeout(Some(IO_TIMEOUT)).map_err(io)?;
        let request = format!(
            "POST /mcp HTTP/1.1\r\n\
             Host: {}\r\n\
             X-TOLMAR-Instance: {}\r\n\
             Content-Type: application/json\r\n\
             Accept: application/json, text/event-stream\r\n\
             Content-Length: {}\r\n\
             Connection: close\r\n\
             \r\n\
             {body}",
            self.address,
            self.instance,
            body.len()
        );
        stream.write_all(request.as_bytes()).map_err(io)?;

        let mut raw = Vec::new();
        stream.take(MAX_ANSWER).read_to_end(&mut raw).map_err(io)?;
        let head_end = find(&raw, b"\r\n\r\n").ok_or("Incomplete TOLMAR response")?;
        let head = String::from_utf8_lossy(&raw[..head_end]);
        let mut lines = head.split("\r\n");
        let status = lines.next().unwrap_or_default();
        if status.split_whitespace().nth(1) != Some("200") {
            return Err(format!("TOLMAR HTTP error: {status}"));
        }
        let chunked = lines.any(|line| {
            let (name, value) = line.split_once(':').unwrap_or((line, ""));
            name.trim().eq_ignore_ascii_case("transfer-encoding") && value.trim().eq_ignore_ascii_case("chunked")
        });
        let body = &raw[head_end + 4..];
        // The launcher always sends Content-Length; other servers (or a proxy
        // in between) may answer in chunked transfer coding instead.
        let body = if chunked { dechunk(body)? } else { body.to_vec() };
        String::from_utf8(body).map_err(|_| "TOLMAR answer is not UTF-8".to_owned())
    }
}

fn find(haystack: &[u8], needle: &[u8]) -> Option<usize> {
    haystack.windows(needle.len()).position(|window| window == needle)
}

fn dechunk(mut data: &[u8]) -> Result<Vec<u8>, String> {
    let broken = || "Broken chunked TOLMAR response".to_owned();
    let mut out = Vec::new();
    loop {
        let line_end = find(data, b"\r\n").ok_or_else(broken)?;
        let size_text = std::str::from_utf8(&data[..line_end]).map_err(|_| broken())?;
        let size_text = size_text.split(';').next().unwrap_or_default().trim();
        let size = usize::from_str_radix(size_text, 16).map_err(|_| broken())?;
        data = &data[line_end + 2..];
        if size == 0 {
            return Ok(out);
        }
        if data.len() < size + 2 || &data[size..size + 2] != b"\r\n" {
            return Err(broken());
        }
        out.extend_from_slice(&data[..size]);
        data = &data[size + 2..];
    }
}

#[cfg(test)]
mod tests {
    use super::dechunk;

    #[test]
    fn joins_chunks() {
        assert_eq!(dechunk(b"3\r\n{\"a\r\n4;x=1\r\n\":1}\r\n0\r\n\r\n").unwrap(), b"{\"a\":1}");
        assert!(dechunk(b"5\r\nabc\r\n0\r\n\r\n").is_err());
    }
}
