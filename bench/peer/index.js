'use strict';
// The bot's two slash commands on discord.js, left at the library's defaults, for side-by-side
// benchmarks. Reads DISCORD_TOKEN from config.yaml in the working directory, like the bot.
// Only the API version is changed: the local Discord stand-in serves version 9.

const fs = require('node:fs');
const { Client, GatewayIntentBits, Events } = require('discord.js');

const backendBaseURL = 'http://127.0.0.1:8383';
const verificationBaseURL = 'https://verify.friendcode-bot.example/link/';

function log(message) {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  const line = `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())} ${message}`;
  process.stderr.write(line.endsWith('\n') ? line : `${line}\n`);
}

function readToken() {
  const text = fs.readFileSync('config.yaml', 'utf8');
  const m = text.match(/^\s*DISCORD_TOKEN\s*:\s*["']?([^"'\r\n]*)["']?\s*$/m);
  if (!m) {
    process.stderr.write('config.yaml: no DISCORD_TOKEN\n');
    process.exit(2);
  }
  return m[1].trim();
}

async function getToken(discordId) {
  try {
    const res = await fetch(`${backendBaseURL}/api/v1/token/${discordId}`);
    return (await res.text()).replaceAll('"', '');
  } catch (e) {
    log(String(e));
    return '';
  }
}

async function getFriendCodes(users) {
  const body = users.length === 0 ? 'null' : JSON.stringify(users.map((id) => ({
    id: 0, created_at: '', discord_id: id, friend_code: '',
  })));
  let text;
  try {
    const res = await fetch(`${backendBaseURL}/api/v1/users`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json; charset=utf-8' },
      body,
    });
    text = await res.text();
  } catch (e) {
    log(String(e));
    process.exit(1);
  }
  try {
    const records = JSON.parse(text);
    return Array.isArray(records) ? records : [];
  } catch {
    return [];
  }
}

const commands = [
  { name: 'link-steam', description: 'Link your steam account' },
  { name: 'show-team', description: 'Shows the CS:GO friend codes of the other users in VC' },
];

async function handleLinkSteam(interaction) {
  const token = await getToken(interaction.user.id);
  const link = verificationBaseURL + token;
  if (!interaction.inGuild()) {
    await interaction.reply({ content: 'Your verification link:' });
    const channel = interaction.channel ?? await interaction.user.createDM();
    await channel.send({ content: link });
    return;
  }
  let dm;
  try {
    dm = await interaction.user.createDM();
  } catch (e) {
    log(String(e));
    await interaction.reply({ content: "Couldn't send you verification link" });
    return;
  }
  await interaction.reply({ content: "A verification link has been send to your DM's" });
  await dm.send({ content: link });
}

async function handleShowTeam(interaction) {
  const guild = interaction.guildId ? interaction.client.guilds.cache.get(interaction.guildId) : undefined;
  if (!guild) {
    log("couldn't find guild");
    return;
  }
  const states = [...guild.voiceStates.cache.values()];
  let vcChannelId = null;
  for (const s of states) if (s.id === interaction.user.id) vcChannelId = s.channelId;
  const vcUsers = [];
  for (const s of states) if (s.channelId === vcChannelId) vcUsers.push(s.id);
  const records = await getFriendCodes(vcUsers);
  let returnString = '';
  for (const r of records) {
    if (r && typeof r.discord_id === 'string' && r.discord_id !== '') {
      returnString += `<@${r.discord_id}>: ${typeof r.friend_code === 'string' ? r.friend_code : ''}\n`;
    }
  }
  if (returnString === '') returnString = 'No friend codes found';
  await interaction.reply({ content: returnString });
}

const commandHandlers = { 'link-steam': handleLinkSteam, 'show-team': handleShowTeam };

const client = new Client({
  intents: [GatewayIntentBits.Guilds, GatewayIntentBits.GuildVoiceStates],
  rest: { version: '9' },
  ws: { version: 9 },
  // One shard unless told otherwise, as the library does; 'auto' takes Discord's recommended count.
  ...(process.env.FCB_PEER_SHARDS === 'auto' ? { shards: 'auto' } : {}),
});

client.once(Events.ClientReady, async (c) => {
  log('Bot is up!');
  try {
    await c.application.commands.set(commands, process.argv[2] || undefined);
  } catch (e) {
    log(`Cannot register commands: ${e}`);
    process.exit(1);
  }
});

client.on(Events.InteractionCreate, (interaction) => {
  if (!interaction.isChatInputCommand()) return;
  const handler = commandHandlers[interaction.commandName];
  if (handler) handler(interaction).catch((e) => log(String(e)));
});

process.on('SIGINT', () => {
  log('Gracefully shutting down');
  client.destroy().finally(() => process.exit(0));
});

client.login(readToken()).catch((e) => {
  log(`Cannot open the session: ${e}`);
  process.exit(1);
});
