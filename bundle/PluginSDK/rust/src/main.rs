//! Starter TOLMAR plugin.
//!
//! The launcher runs this program for a command of tolmar.plugin.json, in the
//! plugin's folder, with TOLMAR_COMMAND_ID set to the command's id. The program
//! talks back to the editor window through its MCP endpoint (see mcp.rs), then
//! prints one line for the person who clicked the command and exits 0. On
//! failure it writes the reason to standard error and exits non-zero; the
//! editor shows that text instead.
//!
//! Limits: 120 seconds per run and 128 KiB per output stream.

mod json;
mod mcp;

use json::Value;
use mcp::Editor;
use std::process::ExitCode;

fn main() -> ExitCode {
    match run() {
        Ok(line) => {
            println!("{line}");
            ExitCode::SUCCESS
        }
        Err(reason) => {
            eprintln!("{reason}");
            ExitCode::FAILURE
        }
    }
}

fn run() -> Result<String, String> {
    let command = std::env::var("TOLMAR_COMMAND_ID").unwrap_or_default();
    match command.as_str() {
        "report" => report(&Editor::from_environment()?),
        // Add a branch for every command you list in tolmar.plugin.json.
        other => Err(format!("Unknown command {other:?}: start it from the TOLMAR «Плагины» tab.")),
    }
}

/// Reads the selection of the tab the command was started from.
fn report(editor: &Editor) -> Result<String, String> {
    let selection = editor.call_tool("tolmar_get_selection", "{}")?;
    let ids = selection.get("ids").and_then(Value::as_array).ok_or("Missing selection IDs")?;
    if ids.is_empty() {
        return Ok("Ничего не выбрано. Выделите элементы в модели и запустите команду снова.".to_owned());
    }
    const SHOWN: usize = 10;
    let mut listed: Vec<String> = ids.iter().take(SHOWN).map(Value::to_string).collect();
    if ids.len() > SHOWN {
        listed.push("…".to_owned());
    }
    Ok(format!("Шаблон на Rust: выбрано элементов — {}. ID: {}", ids.len(), listed.join(", ")))
}
